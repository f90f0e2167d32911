#pragma once

// What the session and the model catalogue know of a provider client.

#include "LLMStream.h"
#include "model/Error.h"
#include "model/LLMTypes.h"

#include <QList>
#include <QObject>

#include <functional>

namespace tolvaro {

using ModelListCallback = std::function<void(Result<QList<LLMModel>>)>;

class LLMProviding {
public:
    virtual ~LLMProviding() = default;

    virtual LLMProviderID providerID() const = 0;

    // Starts streaming the answer to the request at once. The caller owns the stream (or
    // gives it a parent). A missing key or model ends it with an error, without any traffic.
    virtual LLMStream* stream(const LLMRequest& request, QObject* parent = nullptr) = 0;

    // Fetches the provider's models for the current key. done runs exactly once, later, on
    // the GUI thread, unless context is destroyed first.
    virtual void listModels(QObject* context, ModelListCallback done) = 0;
};

} // namespace tolvaro
