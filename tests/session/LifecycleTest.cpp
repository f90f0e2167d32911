// Starting and stopping: the setup checks, consent, the start-up order with its status texts,
// failures at each step, a stop in the middle of a start, and updates of engines that were
// dropped.

#include "SessionRig.h"
#include "catalogue/Format.h"
#include "catalogue/UIText.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace tolvaro;
using namespace tolvaro::test;
using Kind = SessionController::State::Kind;

namespace {

// The state after every change: the status text while preparing, else the kind's name.
QStringList stateTrail(
    SessionRig& rig, const std::function<void()>& action, const std::function<bool()>& until)
{
    QStringList trail;
    auto connection = QObject::connect(rig.session.get(), &SessionController::stateChanged, [&] {
        const SessionController::State& s = rig.s().state();
        switch (s.kind()) {
        case Kind::preparing:
            trail.append(s.statusText());
            break;
        case Kind::idle:
            trail.append(QStringLiteral("idle"));
            break;
        case Kind::awaitingConsent:
            trail.append(QStringLiteral("awaitingConsent"));
            break;
        case Kind::listening:
            trail.append(QStringLiteral("listening"));
            break;
        }
    });
    action();
    waitUntil(until);
    QObject::disconnect(connection);
    return trail;
}

QString ru(const UIText& entry)
{
    return entry.text(Language::russian);
}

ErrorPtr failure(const char* text)
{
    return makeError<ForeignError>(QString::fromUtf8(text));
}

} // namespace

TEST(Lifecycle, StartUpOrderAndStatusTexts)
{
    SessionRig rig;
    const QStringList trail = stateTrail(
        rig, [&] { rig.s().start(); }, [&] { return rig.isListening(); });
    EXPECT_EQ(trail,
        (QStringList { ru(UIText::preparingStartingUp()), ru(UIText::preparingLoadingModel()),
            ru(UIText::preparingRequestingAudio()), QStringLiteral("listening") }));
    ASSERT_EQ(rig.engines.made().size(), 2);
    EXPECT_EQ(rig.them().language(), Language::english);
    EXPECT_EQ(rig.me().language(), Language::russian);
    EXPECT_EQ(rig.them().prepareCalls(), 1);
    EXPECT_EQ(rig.systemAudio->startCalls(), 1);
    EXPECT_EQ(rig.microphone->startCalls(), 1);
    // start() does nothing once a session runs.
    rig.s().setErrorMessage(QStringLiteral("left over"));
    rig.s().start();
    EXPECT_EQ(rig.s().errorMessage(), QStringLiteral("left over"));
    EXPECT_EQ(rig.engines.made().size(), 2);
}

TEST(Lifecycle, AttachedMaterialsAreCheckedFirst)
{
    SessionRig rig(true);
    Material m;
    m.id = QUuid::createUuid();
    m.name = QStringLiteral("gone.txt");
    m.path = rig.dir.filePath(QStringLiteral("gone.txt"));
    rig.materials->setMaterials({ m });
    rig.settings.setUseMaterials(false); // checked whether or not they are used
    const QStringList trail = stateTrail(
        rig, [&] { rig.s().start(); }, [&] { return rig.isListening(); });
    ASSERT_GE(trail.size(), 3);
    EXPECT_EQ(trail[1], ru(UIText::preparingCheckingMaterials()));
    EXPECT_EQ(trail[2], ru(UIText::preparingLoadingModel()));
}

TEST(Lifecycle, SetupProblemsKeepTheSessionIdle)
{
    struct Case {
        const char* name;
        std::function<void(AppSettings&)> set;
        QString message;
    };
    const QString noKey = formatText(ru(UIText::setupReplyModelNoKey()), { QStringLiteral("OpenAI") });
    const QString englishOnly = formatText(ru(UIText::setupEnglishOnlyWhisperModel()),
        { QStringLiteral("whisper-small.en"), QStringLiteral("Français, Русский") });
    const Case cases[] = {
        { "no translation model, reply without key",
            [](AppSettings& s) {
                s.setTranslationModelKey(QString());
                s.setAnswerModelKey(QStringLiteral("openai/gpt"));
            },
            ru(UIText::setupTranslationModelUnset()) },
        { "reply slot's provider without key",
            [](AppSettings& s) { s.setAnswerModelKey(QStringLiteral("openai/gpt")); }, noKey },
        { "reply slot unset", [](AppSettings& s) { s.setAnswerModelKey(QStringLiteral("nonsense")); },
            ru(UIText::setupReplyModelUnset()) },
        { "english-only whisper model",
            [](AppSettings& s) {
                s.setBackend(TranscriptionBackend::whisper);
                s.setWhisperModel(QStringLiteral("whisper-small.en"));
                s.setTheirLanguage(Language::french);
            },
            englishOnly },
    };
    for (const Case& c : cases) {
        SessionRig rig;
        c.set(rig.settings);
        rig.s().start();
        EXPECT_TRUE(rig.isIdle()) << c.name;
        EXPECT_EQ(rig.s().errorMessage(), c.message) << c.name;
        EXPECT_TRUE(rig.engines.made().isEmpty()) << c.name;
    }
}

TEST(Lifecycle, EnglishOnlyModelIsFineForEnglishAndUntestedForTheSystemRecognizer)
{
    SessionRig rig;
    rig.settings.setWhisperModel(QStringLiteral("distil-large-v3"));
    ASSERT_TRUE(rig.listen());
    rig.s().stop();
    rig.settings.setBackend(TranscriptionBackend::whisper);
    rig.settings.setMyLanguage(Language::english);
    rig.s().setErrorMessage(QStringLiteral("old"));
    rig.s().start();
    // No problem found, so the old message is cleared; the model is simply not downloaded.
    EXPECT_TRUE(waitUntil([&] { return rig.isIdle(); }));
    EXPECT_EQ(rig.s().errorMessage(), UIText::errorWhisperNotDownloaded().text(Language::english));
}

TEST(Lifecycle, WhisperEnginesAreMadeForTheInstalledModelsFolder)
{
    SessionRig rig;
    const QString folder = rig.installWhisperModel(QStringLiteral("large-v3"));
    rig.settings.setBackend(TranscriptionBackend::whisper);
    rig.settings.setWhisperModel(QStringLiteral("large-v3"));
    ASSERT_TRUE(rig.listen());
    const QPair<QString, QString> made { QStringLiteral("large-v3"), folder };
    EXPECT_EQ(rig.whisperEnginesMade, (QList<QPair<QString, QString>> { made, made }));
    rig.s().stop();

    // A recorded model whose folder was deleted counts as not downloaded.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    rig.s().start();
    EXPECT_TRUE(waitUntil([&] { return rig.isIdle(); }));
    EXPECT_EQ(rig.s().errorMessage(), UIText::errorWhisperNotDownloaded().text(Language::russian));
    EXPECT_EQ(rig.whisperEnginesMade.size(), 2);
}

TEST(Lifecycle, FailureAtEachStepStopsEverythingMade)
{
    struct Case {
        const char* name;
        std::function<void(SessionRig&)> script;
    };
    const Case cases[] = {
        { "other side's engine cannot prepare",
            [](SessionRig& r) {
                r.engines.configure = [n = 0](ScriptedEngine& e) mutable {
                    if (n++ == 0)
                        e.failPrepare(failure("no model"));
                };
            } },
        { "user's engine cannot start",
            [](SessionRig& r) {
                r.engines.configure = [n = 0](ScriptedEngine& e) mutable {
                    if (n++ == 1)
                        e.failStart(failure("no model"));
                };
            } },
        { "system audio refused", [](SessionRig& r) { r.systemAudio->failStart(failure("no model")); } },
        { "microphone refused", [](SessionRig& r) { r.microphone->failStart(failure("no model")); } },
    };
    for (const Case& c : cases) {
        SessionRig rig;
        rig.settings.setMyLanguage(Language::english);
        c.script(rig);
        const QStringList trail = stateTrail(
            rig, [&] { rig.s().start(); }, [&] { return rig.isIdle(); });
        EXPECT_EQ(trail.last(), QStringLiteral("idle")) << c.name;
        EXPECT_FALSE(trail.contains(QStringLiteral("listening"))) << c.name;
        EXPECT_EQ(rig.s().errorMessage(), QStringLiteral("no model")) << c.name;
        // Every engine that was started has been stopped, and both captures are down.
        for (const auto& e : rig.engines.made())
            EXPECT_EQ(e->stopCalls(), e->language() ? 1 : 0) << c.name;
        EXPECT_FALSE(rig.systemAudio->isCapturing()) << c.name;
        EXPECT_FALSE(rig.microphone->isCapturing()) << c.name;
        // A later start works.
        rig.engines.configure = nullptr;
        rig.systemAudio->failStart(nullptr);
        rig.microphone->failStart(nullptr);
        EXPECT_TRUE(rig.listen()) << c.name;
    }
}

TEST(Lifecycle, StopDuringAStartGoesNoFurther)
{
    struct Case {
        const char* name;
        std::function<void(SessionRig&)> hold;
        std::function<bool(SessionRig&)> held;
        std::function<void(SessionRig&)> release;
        int stopsBeforeStart = 0; // a stop given to an engine loading its model gives the load up
    };
    const Case cases[] = {
        { "while the model loads",
            [](SessionRig& r) { r.engines.configure = [](ScriptedEngine& e) { e.holdPrepare(); }; },
            [](SessionRig& r) { return r.engines.made().size() == 2 && r.engines.engine(0)->isPreparing(); },
            [](SessionRig& r) {
                for (const auto& e : r.engines.made())
                    e->releasePrepare();
            },
            1 },
        { "while system audio starts", [](SessionRig& r) { r.systemAudio->holdStart(); },
            [](SessionRig& r) { return r.systemAudio->isStarting(); },
            [](SessionRig& r) { r.systemAudio->releaseStart(); } },
        { "while the microphone starts", [](SessionRig& r) { r.microphone->holdStart(); },
            [](SessionRig& r) { return r.microphone->isStarting(); },
            [](SessionRig& r) { r.microphone->releaseStart(); } },
    };
    for (const Case& c : cases) {
        SessionRig rig;
        c.hold(rig);
        rig.s().start();
        ASSERT_TRUE(waitUntil([&] { return c.held(rig); })) << c.name;
        rig.s().stop();
        EXPECT_TRUE(rig.isIdle()) << c.name;
        c.release(rig);
        QTest::qWait(50);
        EXPECT_TRUE(rig.isIdle()) << c.name;
        for (const auto& e : rig.engines.made())
            EXPECT_EQ(e->startCalls() + c.stopsBeforeStart, e->stopCalls()) << c.name;
        EXPECT_FALSE(rig.systemAudio->isCapturing()) << c.name;
        EXPECT_FALSE(rig.microphone->isCapturing()) << c.name;
        rig.engines.configure = nullptr;
        EXPECT_TRUE(rig.listen()) << c.name;
    }
}

TEST(Lifecycle, UpdatesOfADroppedEngineChangeNothing)
{
    SessionRig rig;
    ASSERT_TRUE(rig.listen());
    ScriptedEngine& old = rig.them();
    old.emitUpdate(1, QStringLiteral("Is this the first session?"), true);
    ASSERT_TRUE(waitUntil([&] { return rig.turns().size() == 1; }));
    rig.s().stop();
    const int requests = static_cast<int>(rig.provider->requests().size());
    // A late update of the stopped session: no turn, no translation, no reply.
    old.emitUpdate(2, QStringLiteral("What about this one?"), true);
    QTest::qWait(20);
    EXPECT_EQ(rig.turns().size(), 1);
    EXPECT_EQ(rig.provider->requests().size(), requests);
    // Nor once the next session runs, whose own engine starts its segments at 1 again.
    ASSERT_TRUE(rig.listen());
    old.emitUpdate(3, QStringLiteral("Still there?"), true);
    old.emitFailure(failure("old engine failed"));
    rig.them().emitUpdate(1, QStringLiteral("Hello from the new session"), true);
    ASSERT_TRUE(waitUntil([&] { return rig.turns().size() == 2; }));
    QTest::qWait(20);
    EXPECT_EQ(rig.turns().size(), 2);
    EXPECT_EQ(rig.turns()[1].sourceText, QStringLiteral("Hello from the new session"));
    EXPECT_FALSE(rig.s().errorMessage().has_value());
}

TEST(Lifecycle, EngineFailureIsShownAndTheSessionGoesOn)
{
    SessionRig rig;
    rig.settings.setMyLanguage(Language::english);
    ASSERT_TRUE(rig.listen());
    rig.me().emitFailure(failure("The recognizer hiccupped."));
    ASSERT_TRUE(waitUntil([&] { return rig.s().errorMessage().has_value(); }));
    EXPECT_EQ(rig.s().errorMessage(), QStringLiteral("The recognizer hiccupped."));
    EXPECT_TRUE(rig.isListening());
}

TEST(Lifecycle, CaptureFailureStopsTheSession)
{
    for (int side = 0; side < 2; ++side) {
        SessionRig rig;
        rig.settings.setMyLanguage(Language::english);
        ASSERT_TRUE(rig.listen());
        (side == 0 ? rig.systemAudio : rig.microphone)->failNow(failure("The device went away."));
        ASSERT_TRUE(waitUntil([&] { return rig.isIdle(); }));
        EXPECT_EQ(rig.s().errorMessage(), QStringLiteral("The device went away."));
        EXPECT_EQ(rig.them().stopCalls(), 1);
        EXPECT_EQ(rig.me().stopCalls(), 1);
    }
}

TEST(Lifecycle, AudioRoutesFeedTheirEnginesThroughTheBleedGate)
{
    SessionRig rig;
    ASSERT_TRUE(rig.listen());
    ASSERT_TRUE(rig.microphone->feed(constantBuffer(0.5f))); // speakers quiet: passes
    ASSERT_TRUE(rig.systemAudio->feed(constantBuffer(0.2f))); // the other side speaks
    rig.clock->advance(0.4);
    ASSERT_TRUE(rig.microphone->feed(constantBuffer(0.5f))); // their voice still audible: silenced
    rig.clock->advance(0.2);
    ASSERT_TRUE(rig.microphone->feed(constantBuffer(0.5f))); // 0.6 s later: passes again
    EXPECT_EQ(rig.them().firstSamples(), (QList<float> { 0.2f }));
    EXPECT_EQ(rig.me().firstSamples(), (QList<float> { 0.5f, 0.0f, 0.5f }));

    // After the stop neither the controller nor the routes keep an engine alive (only the
    // test's factory still holds them).
    rig.s().stop();
    EXPECT_EQ(rig.engines.made().last().use_count(), 1);
    EXPECT_EQ(rig.engines.made().first().use_count(), 1);
}

TEST(Lifecycle, ConsentFlow)
{
    SessionRig rig;
    rig.settings.setRequireConsent(true);
    rig.s().setErrorMessage(QStringLiteral("old problem"));
    rig.s().start();
    EXPECT_TRUE(rig.s().state().is(Kind::awaitingConsent));
    EXPECT_FALSE(rig.s().errorMessage().has_value());
    EXPECT_TRUE(rig.engines.made().isEmpty());

    // No: recorded, idle, the note in the banner; the next start asks again.
    rig.s().recordConsent(ConsentRecord::Outcome::declined, QStringLiteral("script"));
    EXPECT_TRUE(rig.isIdle());
    EXPECT_EQ(rig.s().errorMessage(), ru(UIText::consentDeclinedMessage()));
    ASSERT_TRUE(rig.s().consent().has_value());
    EXPECT_EQ(rig.s().consent()->outcome, ConsentRecord::Outcome::declined);
    EXPECT_EQ(rig.s().consent()->decidedAt, rig.clock->now());
    rig.s().start();
    EXPECT_TRUE(rig.s().state().is(Kind::awaitingConsent));

    // Not yet: back to idle.
    rig.s().postponeConsent();
    EXPECT_TRUE(rig.isIdle());

    // An answer that arrives when nobody asks does nothing.
    rig.s().recordConsent(ConsentRecord::Outcome::agreed, QStringLiteral("stale card"));
    EXPECT_TRUE(rig.isIdle());
    EXPECT_EQ(rig.s().consent()->outcome, ConsentRecord::Outcome::declined);

    // Yes: the session starts; later starts ask no more, until Clear while idle.
    rig.s().start();
    rig.s().recordConsent(ConsentRecord::Outcome::agreed, QStringLiteral("the script shown"));
    ASSERT_TRUE(waitUntil([&] { return rig.isListening(); }));
    EXPECT_EQ(rig.s().consent()->scriptShown, QStringLiteral("the script shown"));
    rig.s().clearTranscript(); // while listening the answer stays
    EXPECT_TRUE(rig.s().consent().has_value());
    rig.s().stop();
    ASSERT_TRUE(rig.listen());
    rig.s().stop();
    rig.s().clearTranscript();
    EXPECT_FALSE(rig.s().consent().has_value());
    rig.s().start();
    EXPECT_TRUE(rig.s().state().is(Kind::awaitingConsent));
}

TEST(Lifecycle, StopAndClearKeepWhatTheyShould)
{
    SessionRig rig;
    rig.settings.setSuggestionTriggers(SuggestionTriggers(7));
    ASSERT_TRUE(rig.listen());
    rig.s().handleUpdate(1, QStringLiteral("Hello?"), true, Speaker::them);
    rig.provider->lastStream()->deliver(QStringLiteral("Hi!"));
    rig.s().setErrorMessage(QStringLiteral("banner"));
    rig.s().stop();
    EXPECT_EQ(rig.turns().size(), 1);
    EXPECT_EQ(rig.suggestions().size(), 1);
    EXPECT_EQ(rig.s().errorMessage(), QStringLiteral("banner"));

    ASSERT_TRUE(rig.listen());
    EXPECT_EQ(rig.turns().size(), 1); // the transcript outlives Stop and the next Start
    QSignalSpy utterancesReset(rig.session.get(), &SessionController::utterancesReset);
    rig.s().clearTranscript();
    EXPECT_TRUE(rig.turns().isEmpty());
    EXPECT_TRUE(rig.suggestions().isEmpty());
    EXPECT_EQ(utterancesReset.size(), 1);
    EXPECT_TRUE(rig.isListening());
    // While listening, the engines' next segment opens a new turn.
    rig.them().emitUpdate(5, QStringLiteral("after the clear"), false);
    ASSERT_TRUE(waitUntil([&] { return rig.turns().size() == 1; }));
}

TEST(Lifecycle, DestroyedWhileAStartAndARequestRun)
{
    SessionRig rig;
    rig.s().handleUpdate(1, QStringLiteral("hello"), true, Speaker::them);
    QPointer<LLMStream> translation = rig.provider->lastStream();
    rig.engines.configure = [](ScriptedEngine& e) { e.holdPrepare(); };
    rig.s().start();
    ASSERT_TRUE(
        waitUntil([&] { return rig.engines.made().size() == 2 && rig.engines.engine(0)->isPreparing(); }));
    rig.session.reset();
    for (const auto& e : rig.engines.made())
        e->releasePrepare();
    if (translation)
        translation->deliver(QStringLiteral("привет"));
    QTest::qWait(50);
    for (const auto& e : rig.engines.made())
        EXPECT_EQ(e->startCalls(), 0);
}
