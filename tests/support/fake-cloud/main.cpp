// The fake cloud as a program, for trying the application against it by hand or from scripts:
//   kivo_fake_cloud --certificate cert.pem [--routes routes.json]
//   kivo_fake_cloud --certificate cert.pem --local [--email address] [--password text] [--step-delay-ms n]
// prints its base URL on the first line and serves until it is ended (SIGTERM or SIGINT).
// routes.json is an array of {"method", "path", "status", "headers": {..}, "body": <json> | "bodyText",
// "times", "delivery": "now" | "stall" | "drop"}.
// --local serves the whole road as a development server (see LocalCloud.h): a demo account (its password
// made at random unless given), jobs that return placeholder cues and the live translation stream; after
// the base URL it prints the certificate's path and the demo account.
#include "kivo/test/FakeCloud.h"
#include "kivo/test/LocalCloud.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <chrono>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2];

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

kivo::test::FakeCloud::Delivery deliveryOf(const std::string& text) {
    if (text == "stall")
        return kivo::test::FakeCloud::Delivery::stall;
    if (text == "drop")
        return kivo::test::FakeCloud::Delivery::drop;
    return kivo::test::FakeCloud::Delivery::now;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString certificatePath;
    QString routesPath;
    bool local = false;
    kivo::test::LocalCloud::Options options;
    bool usable = true;
    const QStringList arguments = app.arguments();
    for (int i = 1; i < arguments.size() && usable; ++i) {
        const QString& name = arguments[i];
        if (name == "--local") {
            local = true;
            continue;
        }
        if (i + 1 >= arguments.size()) {
            usable = false;
            break;
        }
        const QString value = arguments[++i];
        if (name == "--certificate")
            certificatePath = value;
        else if (name == "--routes")
            routesPath = value;
        else if (name == "--email")
            options.email = value.toStdString();
        else if (name == "--password")
            options.password = value.toStdString();
        else if (name == "--step-delay-ms")
            options.stepDelay = std::chrono::milliseconds(value.toLongLong(&usable));
        else
            usable = false;
    }
    if (!usable || certificatePath.isEmpty() || (local && options.email.empty())) {
        std::cerr << "usage: kivo_fake_cloud --certificate cert.pem [--routes routes.json]\n"
                     "       kivo_fake_cloud --certificate cert.pem --local [--email address] [--password text]"
                     " [--step-delay-ms n]\n";
        return 2;
    }

    // The development server composes the plain fake cloud; scripted routes apply to either.
    std::unique_ptr<kivo::test::LocalCloud> localCloud;
    std::unique_ptr<kivo::test::FakeCloud> plainCloud;
    if (local)
        localCloud = std::make_unique<kivo::test::LocalCloud>(options);
    else
        plainCloud = std::make_unique<kivo::test::FakeCloud>();
    kivo::test::FakeCloud& cloud = local ? localCloud->cloud() : *plainCloud;
    QFile certificate(certificatePath);
    if (!certificate.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        certificate.write(cloud.certificate().certificatePem) < 0) {
        std::cerr << "cannot write the certificate\n";
        return 1;
    }
    certificate.close();

    if (!routesPath.isEmpty()) {
        QFile file(routesPath);
        if (!file.open(QIODevice::ReadOnly)) {
            std::cerr << "cannot read the routes\n";
            return 1;
        }
        const auto routes = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
        if (!routes.is_array()) {
            std::cerr << "the routes are not a JSON array\n";
            return 1;
        }
        for (const auto& route : routes) {
            kivo::test::FakeCloud::Answer answer;
            answer.status = route.value("status", 200);
            if (route.contains("bodyText"))
                answer.body = QByteArray::fromStdString(route.value("bodyText", ""));
            else if (route.contains("body"))
                answer.body = QByteArray::fromStdString(route["body"].dump());
            if (route.contains("headers") && route["headers"].is_object())
                for (const auto& [name, value] : route["headers"].items())
                    answer.headers.append(qMakePair(
                        QByteArray::fromStdString(name),
                        QByteArray::fromStdString(value.is_string() ? value.get<std::string>() : value.dump())));
            answer.delivery = deliveryOf(route.value("delivery", "now"));
            cloud.script(QByteArray::fromStdString(route.value("method", "GET")),
                         QString::fromStdString(route.value("path", "")), answer, route.value("times", 1));
        }
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return 1;
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    std::cout << cloud.baseURL().toString().toStdString() << std::endl;
    if (localCloud) {
        const auto demo = localCloud->demoAccount();
        std::cout << "certificate: " << QFileInfo(certificatePath).absoluteFilePath().toStdString() << "\n"
                  << "e-mail: " << demo.email << "\n"
                  << "password: " << demo.password << std::endl;
    }
    return app.exec();
}
