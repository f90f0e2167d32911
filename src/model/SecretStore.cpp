#include "SecretStore.h"

namespace tolvaro {

QString SecretStoreError::description() const
{
    QString text;
    switch (m_kind) {
    case Kind::noService:
        text
            = QStringLiteral("No keyring service (Secret Service) is running, so API keys are kept in memory "
                             "only until the app quits.");
        break;
    case Kind::timedOut:
        text = QStringLiteral("The keyring did not answer in time; it may be locked and waiting for its "
                              "password. API keys are kept in memory only.");
        break;
    case Kind::accessDenied:
        text = QStringLiteral(
            "The keyring refused access; it may be locked. API keys are kept in memory only.");
        break;
    case Kind::failed:
        text = QStringLiteral("The keyring could not store or read the API key. API keys are kept in memory "
                              "only.");
        break;
    }
    if (!m_detail.isEmpty())
        text += QStringLiteral(" (") + m_detail + QStringLiteral(")");
    return text;
}

} // namespace tolvaro
