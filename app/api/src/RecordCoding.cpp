/*
 * Decodes service URLs and Qt strings from JSON string values only; a URL must also be non-empty
 * and pass QUrl's strict parsing, but the text is stored as received, not QUrl's normalized form.
 */
#include "app/api/RecordCoding.h"

#include <QUrl>

namespace kivo::records {

void Coder<api::ServiceURL>::read(const Json& j, api::ServiceURL& out) {
    if (!j.is_string())
        typeMismatch("a URL text", j);
    const auto& text = j.get_ref<const std::string&>();
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (text.empty() || !url.isValid())
        dataCorrupted("The text is not a URL.");
    out.text = text;
}

void Coder<QString>::read(const Json& j, QString& out) {
    if (!j.is_string())
        typeMismatch("text", j);
    out = QString::fromStdString(j.get_ref<const std::string&>());
}

} // namespace kivo::records
