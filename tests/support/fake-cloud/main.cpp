// The fake cloud as a program, for trying the application against it by hand or from scripts:
//   kivo_fake_cloud --certificate cert.pem [--routes routes.json]
// prints its base URL on the first line and serves until it is ended (SIGTERM or SIGINT).
// routes.json is an array of {"method", "path", "status", "headers": {..}, "body": <json> | "bodyText",
// "times", "delivery": "now" | "stall" | "drop"}.
#include "kivo/test/FakeCloud.h"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <iostream>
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
    const QStringList arguments = app.arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == "--certificate")
            certificatePath = arguments[i + 1];
        else if (arguments[i] == "--routes")
            routesPath = arguments[i + 1];
    }
    if (certificatePath.isEmpty()) {
        std::cerr << "usage: kivo_fake_cloud --certificate cert.pem [--routes routes.json]\n";
        return 2;
    }

    kivo::test::FakeCloud cloud;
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
    return app.exec();
}
