// Renders the main window (and any sheet a scene opens) offscreen to PNG, once per scene and
// interface language: <out>/<scene>-<language>.png and <out>/<scene>-<language>-sheet.png.
// Usage: tolvaro_render <output folder> [scene name]
//
// A scene is a name and a function that brings a fresh window, over a session with scripted
// engines, captures, provider and clock, into the state to show. Add a row to scenes() for
// another picture.

#include "FakeClock.h"
#include "FakeModelHub.h"
#include "FakeSecretStore.h"
#include "ScriptedCapture.h"
#include "ScriptedEngine.h"
#include "ScriptedProvider.h"
#include "materials/MaterialStore.h"
#include "model/AppSettings.h"
#include "model/KeyValueStore.h"
#include "providers/LLMError.h"
#include "providers/LLMStream.h"
#include "providers/ModelCatalog.h"
#include "session/SessionController.h"
#include "transcription/WhisperModelManager.h"
#include "ui/main/ContentView.h"
#include "ui/settings/MaterialsSettings.h"
#include "ui/settings/ProviderSettings.h"
#include "ui/settings/SettingsSheet.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>

using namespace tolvaro;
using namespace tolvaro::test;

namespace {

void settle(int ms = 150)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Rig {
    QTemporaryDir dir;
    KeyValueStore defaults { dir.filePath("settings.json") };
    AppSettings settings { defaults, std::make_shared<FakeSecretStore>(), false };
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>(LLMProviderID::anthropic);
    std::shared_ptr<ScriptedProvider> openai = std::make_shared<ScriptedProvider>(LLMProviderID::openai);
    std::shared_ptr<ScriptedProvider> google = std::make_shared<ScriptedProvider>(LLMProviderID::google);
    ModelCatalog catalog { settings,
        ModelCatalog::Clients { { LLMProviderID::anthropic, provider }, { LLMProviderID::openai, openai },
            { LLMProviderID::google, google } },
        false };
    // Answered by hand: a picture never goes to the network.
    FakeModelHub* hub = new FakeModelHub(dir.filePath("models"));
    WhisperModelManager whisper { defaults, std::unique_ptr<ModelHub>(hub) };
    MaterialStore materials { &settings, dir.filePath("materials") };
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    ScriptedEngineFactory engines;
    std::unique_ptr<SessionController> session;
    std::unique_ptr<ui::ContentView> window;

    explicit Rig(Language language)
    {
        settings.setMyLanguage(language);
        settings.setTheirLanguage(language == Language::english ? Language::german : Language::english);
        settings.setSuggestionTriggers(SuggestionTriggers());
        provider->answerByHand();
        SessionController::Dependencies deps;
        deps.systemAudio = std::make_shared<ScriptedCapture>();
        deps.microphone = std::make_shared<ScriptedCapture>();
        deps.makeSystemEngine = engines.maker();
        deps.clock = clock;
        session = std::make_unique<SessionController>(settings, catalog, &whisper, &materials, deps);
        ui::ContentView::Options options;
        options.now = [this] { return clock->now(); };
        window = std::make_unique<ui::ContentView>(
            ui::ContentView::Stores { settings, catalog, whisper, *session, materials }, options);
        window->setWindowTitle("Tolvaro");
        window->resize(1100, 700);
    }
    void withKey()
    {
        settings.setAPIKey("sk-render", LLMProviderID::anthropic);
        settings.setTranslationModelKey("anthropic/claude-opus-5");
        settings.setAnswerModelKey("anthropic/claude-opus-5");
    }
    void listen()
    {
        settings.setRequireConsent(false);
        session->start();
        for (int i = 0; i < 50 && !session->state().is(SessionController::State::Kind::listening); ++i)
            settle(20);
    }
    ScriptedEngine& them() const { return *engines.made()[engines.made().size() - 2]; }
    ScriptedEngine& me() const { return *engines.made().last(); }
};

// Opens the settings sheet on a tab.
void openSettingsOn(Rig& rig, SettingsTab tab)
{
    rig.window->openSettings();
    if (auto* sheet = rig.window->findChild<SettingsSheet*>())
        sheet->setCurrentTab(tab);
}

// Two downloaded models, one of them chosen, the list fetched, and a third model downloading.
void downloadModels(Rig& rig)
{
    rig.settings.setBackend(TranscriptionBackend::whisper);
    rig.whisper.refreshAvailable();
    rig.hub->finishList(QStringList { "whisper-base", "whisper-base.en", "distil-large-v3",
        "whisper-large-v3", "whisper-small", "whisper-tiny" });
    for (const char* name : { "whisper-base", "whisper-tiny.en" }) {
        rig.whisper.download(name);
        rig.hub->finishDownload(rig.hub->folderOf(name));
    }
    rig.settings.setWhisperModel("whisper-base");
    rig.whisper.download("whisper-small");
    rig.hub->reportProgress(0.42);
}

// A document in each state a row can show.
void attachDocuments(Rig& rig)
{
    auto document = [](const char* name, Material::State state) {
        Material m;
        m.id = QUuid::createUuid();
        m.name = QString::fromUtf8(name);
        m.state = std::move(state);
        m.chunks = { "a", "b", "c" };
        m.wordCount = 1248;
        m.indexedAt = toReferenceSeconds(QDateTime::currentDateTimeUtc());
        return m;
    };
    Material priceList
        = document("Price list 2025 — wholesale and retail, all regions.pdf", Material::State::indexed());
    priceList.pageCount = 12;
    rig.materials.setMaterials({ priceList, document("Contract draft.docx", Material::State::indexed()),
        document("Scanned invoice.pdf", Material::State::noTextFound()),
        document("Notes.rtf",
            Material::State::failed("The file could not be read: it is not a readable RTF document")),
        document("Minutes.md", Material::State::extracting()) });
}

struct Scene {
    QString name;
    std::function<void(Rig&)> setUp;
};

const QList<Scene>& scenes()
{
    static const QList<Scene> list {
        { "idle", [](Rig&) {} },
        { "consent",
            [](Rig& rig) {
                rig.withKey();
                rig.settings.setRequireConsent(true);
                rig.session->start();
            } },
        { "listening",
            [](Rig& rig) {
                rig.withKey();
                rig.listen();
                const bool english = rig.settings.theirLanguage() == Language::english;
                rig.them().emitUpdate(1,
                    english ? "Thanks for joining. Can you hear me well?" : "Danke. Hören Sie mich gut?",
                    true);
                settle();
                if (LLMStream* s = rig.provider->lastStream()) {
                    emit s->piece(english
                            ? QStringLiteral("Спасибо, что присоединились. Вы меня хорошо слышите?")
                            : QStringLiteral("Thanks. Can you hear me well?"));
                    emit s->finished();
                }
                rig.me().emitUpdate(1, "Yes, perfectly, thank you", true);
                rig.them().emitUpdate(
                    2, english ? "Great. When could you send the contract" : "Gut. Wann können Sie", false);
                settle();
                rig.session->draftReply(english ? "Can you hear me well?" : "Hören Sie mich gut?");
                settle();
                if (LLMStream* s = rig.provider->lastStream())
                    emit s->piece(english ? "Yes, I can hear you very well, thank you."
                                          : "Ja, ich höre Sie sehr gut, danke.");
                rig.clock->advance(3);
            } },
        { "long-text",
            [](Rig& rig) {
                // Links and runs without spaces wider than a row wrap inside the row and the card.
                const QString link
                    = QStringLiteral("https://contracts.example.org/2026/framework-agreement/"
                                     "signed-final-version-7.pdf?token=8f3a9c0b77d24e1f9a6b5c4d3e2f1a0b"
                                     "9c8d7e6f5a4b3c2d1e0f");
                rig.withKey();
                rig.listen();
                rig.them().emitUpdate(1, "Please open " + link + " and sign it today.", true);
                settle();
                if (LLMStream* s = rig.provider->lastStream()) {
                    emit s->piece("Bitte öffnen Sie " + link + " und unterschreiben Sie heute.");
                    emit s->finished();
                }
                rig.me().emitUpdate(1,
                    QStringLiteral("Order").append(QString(12, QChar('-'))).append(QString(110, QChar(0x37))),
                    true);
                settle();
                rig.session->draftReply("Please open " + link);
                settle();
                if (LLMStream* s = rig.provider->lastStream())
                    emit s->piece("I have opened " + link + " and will sign it today.");
            } },
        { "waiting",
            [](Rig& rig) {
                rig.withKey();
                rig.listen();
                rig.them().emitUpdate(1, "How long will the delivery take?", true);
                settle();
                rig.session->draftReply(std::nullopt);
                rig.clock->advance(7);
                settle(1100); // the caption's next tick
            } },
        { "failure",
            [](Rig& rig) {
                rig.session->setErrorMessage(QStringLiteral(
                    "Anthropic: HTTP 529 — the service is overloaded. Try again in a moment, or "
                    "switch the reply model to another provider."));
            } },
        { "settings", [](Rig& rig) { rig.window->openSettings(); } },
        { "settings-transcription",
            [](Rig& rig) {
                downloadModels(rig);
                openSettingsOn(rig, SettingsTab::transcription);
            } },
        // Nothing installed yet, a first download under way, and a list fetch that failed.
        { "settings-transcription-first",
            [](Rig& rig) {
                rig.settings.setBackend(TranscriptionBackend::whisper);
                rig.whisper.refreshAvailable();
                rig.hub->finishList(QStringList { "whisper-base", "whisper-small" });
                rig.whisper.download("whisper-base");
                rig.hub->reportProgress(0.0);
                rig.whisper.refreshAvailable();
                rig.hub->finishList(makeError<ForeignError>(QStringLiteral("no route to host")));
                openSettingsOn(rig, SettingsTab::transcription);
            } },
        { "settings-models-nokey", [](Rig& rig) { openSettingsOn(rig, SettingsTab::models); } },
        { "settings-providers",
            [](Rig& rig) {
                rig.settings.setAPIKey("sk-ant-render", LLMProviderID::anthropic);
                openSettingsOn(rig, SettingsTab::providers);
            } },
        // A key checked and being replaced, a key refused, a key being checked.
        { "settings-providers-states",
            [](Rig& rig) {
                rig.provider->setModels(QList<LLMModel> {
                    { LLMProviderID::anthropic, "claude-opus-5", "Claude Opus 5", std::nullopt } });
                rig.openai->setModels(makeError<LLMError>(LLMError::keyRejected(LLMProviderID::openai, 401,
                    R"({"error":{"message":"Incorrect API key provided: sk-proj-****abcd. You can find your )"
                    R"(API key at the provider's dashboard.","type":"invalid_request_error"}})")));
                rig.google->holdModelLists();
                openSettingsOn(rig, SettingsTab::providers);
                auto* sheet = rig.window->findChild<SettingsSheet*>();
                for (auto [p, key] : { std::pair { LLMProviderID::anthropic, "sk-ant-render" },
                         std::pair { LLMProviderID::openai, "sk-proj-render" },
                         std::pair { LLMProviderID::google, "AIza-render" } }) {
                    ProviderKeyRow* row = sheet->providersTab()->keyRow(p);
                    row->field()->setText(QString::fromLatin1(key));
                    row->save();
                }
                settle();
                sheet->providersTab()->keyRow(LLMProviderID::anthropic)->replaceButton()->click();
            } },
        { "settings-models",
            [](Rig& rig) {
                rig.withKey();
                openSettingsOn(rig, SettingsTab::models);
            } },
        { "settings-materials",
            [](Rig& rig) {
                attachDocuments(rig);
                openSettingsOn(rig, SettingsTab::materials);
                // A folder with nothing readable in it puts up the problem line.
                QDir(rig.dir.path()).mkpath("photos");
                if (auto* sheet = rig.window->findChild<SettingsSheet*>())
                    sheet->materialsTab()->addPicked({ rig.dir.filePath("photos") });
            } },
        { "settings-behaviour", [](Rig& rig) { openSettingsOn(rig, SettingsTab::behaviour); } },
    };
    return list;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tolvaro"));
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder> [scene]\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    QDir().mkpath(out);
    int written = 0;
    for (const Scene& scene : scenes()) {
        if (!only.isEmpty() && scene.name != only)
            continue;
        for (Language language : allLanguages()) {
            Rig rig(language);
            rig.window->show();
            settle();
            scene.setUp(rig);
            settle(300);
            const QString base = out + QLatin1Char('/') + scene.name + QLatin1Char('-') + rawValue(language);
            if (rig.window->grab().save(base + QStringLiteral(".png")))
                ++written;
            for (QDialog* sheet : rig.window->findChildren<QDialog*>())
                if (sheet->isVisible() && sheet->grab().save(base + QStringLiteral("-sheet.png")))
                    ++written;
        }
    }
    std::printf("%d pictures in %s\n", written, qPrintable(out));
    return written > 0 ? 0 : 1;
}
