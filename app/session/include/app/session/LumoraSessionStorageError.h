#pragma once

#include "base/Error.h"
#include "diagnostics/DiagnosticError.h"

#include <QString>

#include <cstdint>

namespace kivo::session {

// The one error of credential storage. It has no user text of its own: callers translate the case.
class LumoraSessionStorageError : public base::Error, public diagnostics::DiagnosticError {
public:
    enum class Case {
        unavailable,    // the secret store answered with a failure status
        corrupt,        // an item exists but does not read as expected
        accountChanged, // the stored credential is no longer the one the operation was based on
    };

    static LumoraSessionStorageError unavailable(std::int32_t status);
    static LumoraSessionStorageError corrupt();
    static LumoraSessionStorageError accountChanged();

    Case kind() const noexcept { return case_; }
    // The store's status for `unavailable`; 0 otherwise.
    std::int32_t status() const noexcept { return status_; }

    diagnostics::StaticText diagnosticCode() const noexcept override;
    // The sentence a caller shows for this case, from the package's text tables.
    QString userText() const;

    friend bool operator==(const LumoraSessionStorageError& a, const LumoraSessionStorageError& b) noexcept {
        return a.case_ == b.case_ && a.status_ == b.status_;
    }

private:
    LumoraSessionStorageError(Case kind, std::int32_t status);

    Case case_;
    std::int32_t status_;
};

} // namespace kivo::session
