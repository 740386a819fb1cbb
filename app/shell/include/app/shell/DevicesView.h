#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/async/TaskHandle.h"
#include "app/shell/DevicesController.h"

#include <QWidget>

#include <memory>

class QMessageBox;
class QVBoxLayout;

namespace kivo::shell {

// "Signed-in devices": the account's device sessions, this machine marked, others signed out after a
// confirmation, more pages on request. Each time it is shown it loads, resends pending sign-outs and
// reports this machine; F5 reloads.
class DevicesView : public QWidget {
    Q_OBJECT

public:
    explicit DevicesView(std::shared_ptr<DevicesController> controller, QWidget* parent = nullptr);
    ~DevicesView() override;

    DevicesController& controller() const { return *controller_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuild();
    void confirmPending();

    std::shared_ptr<DevicesController> controller_;
    QVBoxLayout* rows_ = nullptr;
    QMessageBox* confirm_ = nullptr;
    async::TaskHandle<> appearance_;
};

} // namespace kivo::shell
