// The transcript pane with 2,000 turns: appending a turn, and streaming a piece of translation
// into the last row, each timed from the session's change to the repainted pane; a new width and
// a page of scrolling, each to the repainted pane; and the memory each row costs. Each timed
// benchmark also reports the median of its iterations (median_ms).

#include "FakeClock.h"
#include "FakeSecretStore.h"
#include "ScriptedProvider.h"
#include "model/AppSettings.h"
#include "model/KeyValueStore.h"
#include "providers/LLMStream.h"
#include "providers/ModelCatalog.h"
#include "session/SessionController.h"
#include "ui/main/TranscriptView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <unistd.h>

using namespace tolvaro;
using namespace tolvaro::test;

namespace {

double residentBytes()
{
    QFile statm("/proc/self/statm");
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toDouble() * sysconf(_SC_PAGESIZE);
}

// Runs step once per iteration and reports the median time of a step.
template <typename Step> void timeEach(benchmark::State& state, Step step)
{
    std::vector<double> times;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        step();
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    if (!times.empty())
        state.counters["median_ms"] = times[times.size() / 2];
}

struct Pane {
    QTemporaryDir dir;
    KeyValueStore defaults { dir.filePath("settings.json") };
    AppSettings settings { defaults, std::make_shared<test::FakeSecretStore>(), false };
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>(LLMProviderID::anthropic);
    ModelCatalog catalog { settings, ModelCatalog::Clients { { LLMProviderID::anthropic, provider } },
        false };
    std::unique_ptr<SessionController> session;
    std::unique_ptr<ui::TranscriptView> view;
    int segment = 0;

    Pane()
    {
        settings.setAPIKey("sk-bench", LLMProviderID::anthropic);
        settings.setTranslationModelKey("anthropic/translator");
        settings.setMyLanguage(Language::english);
        settings.setTheirLanguage(Language::german);
        settings.setSuggestionTriggers(SuggestionTriggers());
        provider->answerByHand();
        SessionController::Dependencies deps;
        deps.clock = std::make_shared<FakeClock>();
        session = std::make_unique<SessionController>(settings, catalog, nullptr, nullptr, deps);
        view = std::make_unique<ui::TranscriptView>(settings, *session);
        view->resize(640, 560);
        view->show();
        if (!QTest::qWaitForWindowExposed(view.get()))
            qFatal("The transcript view was never shown: nothing to measure.");
    }
    void turn(bool settle)
    {
        ++segment;
        session->handleUpdate(segment,
            QStringLiteral("Satz %1: wann können Sie uns den unterschriebenen Vertrag zurückschicken?")
                .arg(segment),
            true, segment % 3 == 0 ? Speaker::me : Speaker::them);
        if (settle)
            paint();
    }
    void paint()
    {
        QCoreApplication::sendPostedEvents();
        view->viewport()->repaint();
    }
};

void BM_AppendTurnTo2000(benchmark::State& state)
{
    Pane pane;
    for (int i = 0; i < 2000; ++i)
        pane.turn(false);
    pane.paint();
    timeEach(state, [&] { pane.turn(true); });
    state.counters["rows"] = pane.view->rowCount();
}
BENCHMARK(BM_AppendTurnTo2000)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_StreamPieceIntoLastRowOf2000(benchmark::State& state)
{
    Pane pane;
    for (int i = 0; i < 2000; ++i)
        pane.turn(false);
    pane.paint();
    LLMStream* stream = pane.provider->lastStream();
    if (!stream) {
        state.SkipWithError("no translation request");
        return;
    }
    timeEach(state, [&] {
        emit stream->piece(QStringLiteral("when could you "));
        pane.paint();
    });
}
BENCHMARK(BM_StreamPieceIntoLastRowOf2000)->Unit(benchmark::kMillisecond)->Iterations(50);

// A narrower or wider pane (a window resized, the divider dragged): the rows in view are measured
// before the repaint, the others later in idle slices, which this does not count.
void BM_NewWidthWith2000(benchmark::State& state)
{
    Pane pane;
    for (int i = 0; i < 2000; ++i)
        pane.turn(false);
    pane.paint();
    int step = 0;
    timeEach(state, [&] {
        pane.view->resize(++step % 2 ? 560 : 640, 560);
        pane.paint();
    });
}
BENCHMARK(BM_NewWidthWith2000)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_ScrollPageWith2000(benchmark::State& state)
{
    Pane pane;
    for (int i = 0; i < 2000; ++i)
        pane.turn(false);
    pane.paint();
    QScrollBar* bar = pane.view->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    timeEach(state, [&] {
        bar->setValue(bar->value() + bar->pageStep());
        pane.paint();
    });
}
BENCHMARK(BM_ScrollPageWith2000)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_MemoryPerTurn(benchmark::State& state)
{
    for (auto _ : state) {
        Pane pane;
        pane.paint();
        const double before = residentBytes();
        for (int i = 0; i < 2000; ++i)
            pane.turn(false);
        pane.paint();
        state.counters["bytes_per_turn"] = (residentBytes() - before) / 2000.0;
    }
}
BENCHMARK(BM_MemoryPerTurn)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
