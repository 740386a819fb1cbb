#include "app/api/RecordCoding.h"

#include <media/subtitles/SubtitleCue.h>

#include <QUrl>

#include <cmath>
#include <limits>

namespace kivo::api {

KivoDecodingError::KivoDecodingError(std::string code, const std::string& message)
    : base::Error(std::move(code), message) {}

diagnostics::StaticText KivoDecodingError::diagnosticCode() const noexcept {
    const std::string& own = code();
    if (own == "key_not_found")
        return "key_not_found";
    if (own == "value_not_found")
        return "value_not_found";
    if (own == "type_mismatch")
        return "type_mismatch";
    return "data_corrupted";
}

namespace coding {

void typeMismatch(std::string_view expected) {
    throw KivoDecodingError("type_mismatch", "Expected " + std::string(expected) + ".");
}

void memberFailed(std::string_view member, const KivoDecodingError& inner) {
    throw KivoDecodingError(inner.code(), "In the member \"" + std::string(member) + "\": " + inner.what());
}

void readValue(const Json& j, std::string& out) {
    if (!j.is_string())
        typeMismatch("text");
    out = j.get_ref<const std::string&>();
}

void readValue(const Json& j, bool& out) {
    if (!j.is_boolean())
        typeMismatch("a boolean");
    out = j.get<bool>();
}

void readValue(const Json& j, std::int64_t& out) {
    if (j.is_number_integer() && !j.is_number_unsigned()) {
        out = j.get<std::int64_t>();
        return;
    }
    if (j.is_number_unsigned()) {
        const auto value = j.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw KivoDecodingError("data_corrupted", "The number does not fit a 64-bit integer.");
        out = static_cast<std::int64_t>(value);
        return;
    }
    if (j.is_number_float()) {
        // A number written with a fraction still reads as an integer when it has none.
        const double value = j.get<double>();
        if (std::trunc(value) == value && value >= -9.2233720368547758e18 && value < 9.2233720368547758e18) {
            out = static_cast<std::int64_t>(value);
            return;
        }
        throw KivoDecodingError("data_corrupted", "The number is not a 64-bit integer.");
    }
    typeMismatch("an integer");
}

void readValue(const Json& j, double& out) {
    if (!j.is_number())
        typeMismatch("a number");
    out = j.get<double>();
}

void readValue(const Json& j, ServiceURL& out) {
    if (!j.is_string())
        typeMismatch("a URL text");
    const auto& text = j.get_ref<const std::string&>();
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (text.empty() || !url.isValid())
        throw KivoDecodingError("data_corrupted", "Invalid URL string.");
    out.text = text;
}

void readValue(const Json& j, base::Uuid& out) {
    if (!j.is_string())
        typeMismatch("a UUID text");
    const auto parsed = base::Uuid::parse(j.get_ref<const std::string&>());
    if (!parsed)
        throw KivoDecodingError("data_corrupted", "Attempted to decode a UUID from invalid text.");
    out = *parsed;
}

void readValue(const Json& j, media::SubtitleCue& out) {
    if (!j.is_object())
        typeMismatch("object");
    try {
        out = media::SubtitleCue::fromJson(j);
    } catch (const std::exception&) {
        // The cue's own reader names the member; its message is not ours to pass on verbatim.
        throw KivoDecodingError("data_corrupted", "The subtitle segment is not a valid cue.");
    }
}

void readValue(const Json& j, QString& out) {
    if (!j.is_string())
        typeMismatch("text");
    out = QString::fromStdString(j.get_ref<const std::string&>());
}

Json writeValue(const QString& value) { return value.toStdString(); }

Json writeValue(const std::string& value) { return value; }
Json writeValue(bool value) { return value; }
Json writeValue(std::int64_t value) { return value; }

Json writeValue(double value) {
    if (!std::isfinite(value))
        throw KivoEncodingError("A number that is not finite cannot be written.");
    return value;
}

Json writeValue(const ServiceURL& value) { return value.text; }
Json writeValue(const base::Uuid& value) { return value.toString(); }

Json writeValue(const media::SubtitleCue& value) {
    Json out = Json::object();
    out["id"] = value.id;
    out["startMs"] = value.startMs;
    out["endMs"] = value.endMs;
    out["original"] = value.original;
    out["translation"] = value.translation;
    return out;
}

} // namespace coding
} // namespace kivo::api
