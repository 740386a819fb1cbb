#pragma once

// How the session package reads the service's JSON: snake_case keys become camelCase member names, and
// dates are strict ISO-8601 internet date-times. QDateTime's own ISO reading accepts far more forms
// (missing seconds, no zone, week dates), so dates go through the reader here.

#include "base/Error.h"

#include <QDateTime>
#include <QString>
#include <QStringView>

#include <optional>
#include <string>
#include <string_view>

namespace kivo::session {

// A JSON answer that does not have the expected shape. Codes: "data_corrupted" (not JSON, or a value
// that is not what its member needs), "key_not_found", "value_not_found" (null for a required member),
// "type_mismatch".
class LumoraDecodingError : public base::Error {
public:
    LumoraDecodingError(std::string code, std::string member);
    // The member (as a dotted path) the failure is about; empty for the answer as a whole.
    const std::string& member() const noexcept { return member_; }

private:
    std::string member_;
};

namespace sessioncoding {

// "session_uuid" -> "sessionUuid", "last_ID" -> "lastId", "_private_key_" -> "_privateKey_"; a key
// without "_" between other characters is returned unchanged. Each later word is capitalised (its first
// letter upper case, the rest lower case), as the service's keys are decoded.
std::string camelCaseKey(std::string_view key);

// "2025-01-31T08:15:00Z" or with an offset "+02:00"; nothing else (no fraction, no missing part).
std::optional<QDateTime> internetDateTime(QStringView text);
// The same with fractional seconds required: "2025-01-31T08:15:00.250Z".
std::optional<QDateTime> internetDateTimeWithFractionalSeconds(QStringView text);
// The first reading, else the second; none when neither accepts the text. Results are in UTC.
std::optional<QDateTime> date(QStringView text);

} // namespace sessioncoding

} // namespace kivo::session
