#pragma once

#include <QString>
#include <QTemporaryDir>
#include <functional>

namespace tolvaro::test {

// Folder of the committed test fixtures (tests/fixtures).
QString fixturesDir();

// Runs the Qt event loop until pred() holds or timeoutMs passes; returns pred()'s last value.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

// True when the test command started the named service ("pulse", "keyring").
bool serviceAvailable(const char* name);

} // namespace tolvaro::test
