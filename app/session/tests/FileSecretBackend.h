#pragma once

// A secret store made of files in one folder, for tests in which two processes share a store: one file
// per item, written by rename so a reader sees the old or the new value; add never replaces.

#include "app/session/SecretBackend.h"
#include "base/SafeFile.h"

#include <QFile>

#include <filesystem>
#include <string>

namespace kivo::session::testing {

class FileSecretBackend final : public SecretBackend {
public:
    explicit FileSecretBackend(std::filesystem::path folder) : folder_(std::move(folder)) {}

    SecretCopyResult copyItem(const LumoraSecretQuery& query) override {
        QFile file(QString::fromStdString(pathOf(query).string()));
        if (!file.open(QIODevice::ReadOnly))
            return {file.exists() ? secretStatus::internalFailure : secretStatus::itemNotFound, std::nullopt};
        return {secretStatus::success, file.readAll()};
    }
    SecretStatus itemStatus(const LumoraSecretQuery& query) override {
        return std::filesystem::exists(pathOf(query)) ? secretStatus::success : secretStatus::itemNotFound;
    }
    SecretStatus update(const LumoraSecretQuery& query, const QByteArray& value) override {
        if (!std::filesystem::exists(pathOf(query)))
            return secretStatus::itemNotFound;
        return write(query, value, true);
    }
    SecretStatus add(const LumoraSecretQuery& query, const QByteArray& value) override {
        return write(query, value, false);
    }

private:
    std::filesystem::path pathOf(const LumoraSecretQuery& query) const {
        return folder_ / (query.service.toUtf8().toHex() + "-" + query.account.toUtf8().toHex()).toStdString();
    }
    SecretStatus write(const LumoraSecretQuery& query, const QByteArray& value, bool replace) {
        try {
            base::writeFileAtomically(pathOf(query), std::string_view(value.constData(), value.size()), replace);
            return secretStatus::success;
        } catch (const base::FileError& error) {
            return error.code() == "file_exists" ? secretStatus::duplicateItem : secretStatus::internalFailure;
        }
    }

    std::filesystem::path folder_;
};

} // namespace kivo::session::testing
