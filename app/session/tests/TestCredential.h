/*
 * Binds the credential store template to a small credential type, its JSON coding and one fixed
 * query. Tests hand encodeCredential and decodeCredential to a TestStore, so a field added to the
 * struct has to be added to both, or it is lost between save and read.
 */
#pragma once

// A stored credential for the store's tests, with a counter for the two-process test. Encoded as JSON.

#include "app/session/LumoraCredentialStore.h"
#include "app/session/SecretBackend.h"
#include "base/Uuid.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

namespace kivo::session::testing {

struct TestCredential {
    QString userIdentifier;
    QString refreshToken;
    base::Uuid generation;
    base::Uuid loginID;
    bool fresh = false;
    int counter = 0;

    bool isFresh() const { return fresh; }
    // Compares every field, generation included, so a refreshed credential differs from its
    // predecessor even with the same token.
    friend bool operator==(const TestCredential&, const TestCredential&) = default;

    static TestCredential make(QString user, QString token, int counter = 0) {
        // A new sign-in uses one identifier as both generation and login id; they part at the
        // first refresh.
        const base::Uuid generation = base::Uuid::random();
        return {std::move(user), std::move(token), generation, generation, false, counter};
    }
    // The next refresh of this sign-in: a new token and generation, the same login id.
    TestCredential refreshed(QString token) const {
        // Copies the counter and fresh too, so a caller that counts must raise the counter itself.
        TestCredential next = *this;
        next.refreshToken = std::move(token);
        next.generation = base::Uuid::random();
        return next;
    }
};

inline QByteArray encodeCredential(const TestCredential& c) {
    QJsonObject object;
    object.insert("user", c.userIdentifier);
    object.insert("refresh", c.refreshToken);
    object.insert("generation", QString::fromStdString(c.generation.toString()));
    object.insert("login", QString::fromStdString(c.loginID.toString()));
    object.insert("fresh", c.fresh);
    object.insert("counter", c.counter);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

inline TestCredential decodeCredential(const QByteArray& data) {
    const QJsonDocument document = QJsonDocument::fromJson(data);
    const QJsonObject o = document.object();
    const auto generation = base::Uuid::parse(o.value("generation").toString().toStdString());
    const auto login = base::Uuid::parse(o.value("login").toString().toStdString());
    // Reading the fields first does no harm: a document that is no object yields an empty one. A
    // missing fresh or counter is accepted as false or 0.
    if (!document.isObject() || !o.value("user").isString() || !o.value("refresh").isString() || !generation ||
        !login)
        throw std::runtime_error("not a test credential");
    return {o.value("user").toString(), o.value("refresh").toString(), *generation, *login,
            o.value("fresh").toBool(), o.value("counter").toInt()};
}

inline const LumoraSecretQuery& testQuery() {
    static const LumoraSecretQuery query{QStringLiteral("org.kivo.tests.credentials"), QStringLiteral("session")};
    return query;
}

using TestStore = LumoraCredentialStore<TestCredential>;

} // namespace kivo::session::testing
