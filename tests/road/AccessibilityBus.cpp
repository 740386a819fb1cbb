#include "AccessibilityBus.h"

#include "kivo/test/Process.h"

#include <atspi/atspi.h>

#include <chrono>
#include <cstdlib>
#include <unistd.h>
#include <system_error>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

namespace kivo::road {

namespace fs = std::filesystem;

namespace {

template <typename Ready>
bool waitFor(Ready ready, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

// Owns one reference of a GObject.
template <typename T>
struct Ref {
    T* object = nullptr;
    explicit Ref(T* held) : object(held) {}
    ~Ref() {
        if (object)
            g_object_unref(object);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    explicit operator bool() const { return object != nullptr; }
};

std::string taken(gchar* text) {
    std::string copy = text ? text : "";
    g_free(text);
    return copy;
}

// Runs what the AT-SPI client received since the last read (cache updates among it), so that a read
// meets the program as it is now.
void settle() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

AccessibleElement describe(AtspiAccessible* object, const std::string& trail) {
    AccessibleElement element;
    element.role = taken(atspi_accessible_get_role_name(object, nullptr));
    element.name = taken(atspi_accessible_get_name(object, nullptr));
    element.trail = trail + " / " + element.role + " \"" + element.name + "\"";
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(object));
    if (states) {
        element.focusable = atspi_state_set_contains(states.object, ATSPI_STATE_FOCUSABLE);
        element.focused = atspi_state_set_contains(states.object, ATSPI_STATE_FOCUSED);
        element.selected = atspi_state_set_contains(states.object, ATSPI_STATE_SELECTED);
        element.checked = atspi_state_set_contains(states.object, ATSPI_STATE_CHECKED);
        element.editable = atspi_state_set_contains(states.object, ATSPI_STATE_EDITABLE);
        element.busy = atspi_state_set_contains(states.object, ATSPI_STATE_BUSY);
    }
    Ref<AtspiValue> value(atspi_accessible_get_value_iface(object));
    if (value)
        element.value = atspi_value_get_current_value(value.object, nullptr);
    return element;
}

bool showing(AtspiAccessible* object) {
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(object));
    return states && atspi_state_set_contains(states.object, ATSPI_STATE_SHOWING) &&
           atspi_state_set_contains(states.object, ATSPI_STATE_VISIBLE);
}

// Children past this many are not read: a long list shows only its first screenful anyway.
constexpr int childLimit = 400;

void walk(AtspiAccessible* object, const std::string& trail, int depth, std::vector<AccessibleElement>& into) {
    if (depth > 40 || !showing(object))
        return;
    into.push_back(describe(object, trail));
    const std::string here = into.back().trail;
    const int count = std::min(atspi_accessible_get_child_count(object, nullptr), childLimit);
    for (int i = 0; i < count; ++i) {
        Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(object, i, nullptr));
        if (child)
            walk(child.object, here, depth + 1, into);
    }
}

// The application element of the program with process id `pid`, with one reference for the caller.
AtspiAccessible* applicationOf(int pid) {
    settle();
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop)
        return nullptr;
    atspi_accessible_clear_cache(desktop.object); // programs that joined since the last look
    const int count = atspi_accessible_get_child_count(desktop.object, nullptr);
    for (int i = 0; i < count; ++i) {
        AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop.object, i, nullptr);
        if (!application)
            continue;
        if (static_cast<int>(atspi_accessible_get_process_id(application, nullptr)) == pid) {
            // Read afresh each time: what the program announced may not have been run yet.
            atspi_accessible_set_cache_mask(application, ATSPI_CACHE_NONE);
            atspi_accessible_clear_cache(application);
            return application;
        }
        g_object_unref(application);
    }
    return nullptr;
}

} // namespace

bool AccessibleElement::interactive() const {
    static const std::set<std::string> controls = {
        "push button", "toggle button", "check box", "radio button", "combo box", "entry", "password text",
        "slider", "spin button", "page tab", "list item", "table cell", "tree item", "link", "menu item",
        "check menu item", "radio menu item"};
    return focusable || controls.count(role) > 0 || (role == "text" && editable);
}

bool AccessibleElement::unnamedImage() const { return (role == "image" || role == "icon") && name.empty(); }

AccessibilityBus::AccessibilityBus(const std::string& sessionBus) {
    // A short folder of its own for the bus's socket: a socket's path has room for about a hundred bytes.
    std::string pattern = "/tmp/kivo-a11y-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("no folder for the accessibility bus");
    folder_ = pattern;
    auto call = [](const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {"/usr/bin/gdbus", "call"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return test::runProgram(command);
    };

    // The launcher a desktop session runs: it starts the accessibility bus and tells programs on the
    // session bus where it is (org.a11y.Bus), which is where Qt looks.
    test::BackgroundProcess::Options launcher;
    launcher.arguments = {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"};
    launcher.environment = {{"DBUS_SESSION_BUS_ADDRESS", sessionBus}, {"XDG_RUNTIME_DIR", folder_.string()}};
    launcher_ = std::make_unique<test::BackgroundProcess>(launcher);
    const bool launched = waitFor(
        [&] {
            const auto answer = call({"--address", sessionBus, "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                                      "--method", "org.a11y.Bus.GetAddress"});
            const auto open = answer.output.find('\'');
            const auto close = answer.output.rfind('\'');
            if (answer.exitCode != 0 || open == std::string::npos || close <= open + 1)
                return false;
            address_ = answer.output.substr(open + 1, close - open - 1);
            return true;
        },
        std::chrono::seconds(20));
    if (!launched)
        throw std::runtime_error("the accessibility bus did not come up");

    // The registry started here, not by the bus on demand, so that it ends by its pid with the test.
    test::BackgroundProcess::Options registry;
    registry.arguments = {"/usr/libexec/at-spi2-registryd"};
    registry.environment = {{"AT_SPI_BUS_ADDRESS", address_}};
    registry_ = std::make_unique<test::BackgroundProcess>(registry);
    const bool registering = waitFor(
        [&] {
            const auto answer = call({"--address", address_, "--dest", "org.freedesktop.DBus", "--object-path",
                                      "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                      "org.a11y.atspi.Registry"});
            return answer.exitCode == 0 && answer.output.find("true") != std::string::npos;
        },
        std::chrono::seconds(20));
    if (!registering)
        throw std::runtime_error("the accessibility registry did not come up");

    // This process's client connects once, at its start; the variable goes again at once, since Qt 6.4
    // never turns accessibility on in a program started with it (the programs find the bus as above).
    ::setenv("AT_SPI_BUS_ADDRESS", address_.c_str(), 1);
    const int started = atspi_init();
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    if (started > 1)
        throw std::runtime_error("the accessibility client could not reach the bus");
}

AccessibilityBus::~AccessibilityBus() {
    registry_.reset();
    launcher_.reset(); // it ends the bus it started
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

bool AccessibilityBus::registered(int pid) const {
    Ref<AtspiAccessible> application(applicationOf(pid));
    return static_cast<bool>(application);
}

std::vector<AccessibleElement> AccessibilityBus::tree(int pid) const {
    std::vector<AccessibleElement> elements;
    Ref<AtspiAccessible> application(applicationOf(pid));
    if (!application)
        return elements;
    const int count = atspi_accessible_get_child_count(application.object, nullptr);
    for (int i = 0; i < count; ++i) {
        Ref<AtspiAccessible> window(atspi_accessible_get_child_at_index(application.object, i, nullptr));
        if (window)
            walk(window.object, "", 0, elements);
    }
    return elements;
}

std::optional<AccessibleElement> AccessibilityBus::focused(int pid) const {
    for (auto& element : tree(pid))
        if (element.focused)
            return element;
    return std::nullopt;
}

} // namespace kivo::road
