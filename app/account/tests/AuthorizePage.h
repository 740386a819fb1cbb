#pragma once

// What the system browser does with the fake cloud's authorize page: loads it and takes the redirect's
// target without following it (the target is the application's callback URL).

#include "TestSupport.h"

#include <kivo/test/FakeCloud.h>

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <chrono>

namespace kivo::account::testing {

inline QString followAuthorize(const test::FakeCloud& cloud, const QUrl& url) {
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setSslConfiguration(cloud.clientConfiguration());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = manager.get(request);
    EXPECT_TRUE(async::testing::spinUntil([&] { return reply->isFinished(); }, std::chrono::seconds(30)));
    const QString location = QString::fromUtf8(reply->rawHeader("Location"));
    reply->deleteLater();
    return location;
}

} // namespace kivo::account::testing
