// Counts from 5 to 0, one line a second, and launches unless the user presses Enter first.

#include "platform/concurrency.hpp"
#include "platform/system.hpp"

#include <chrono>
#include <memory>

namespace {

// A task of its own. A byte, the end of input and a failed read all cancel alike.
void ждатьВвода(const std::shared_ptr<platform::signal_queue>& прервать) {
    char байт = 0;
    platform::read_byte(байт);
    прервать->send();
}

void пуск() {
    platform::write_line("Пуск!");
}

} // namespace

int main() {
    // Shared with the task, which may still be blocked when main returns.
    const auto прервать = std::make_shared<platform::signal_queue>();
    platform::start_task(ждатьВвода, прервать);

    platform::write_line("Начинаю отсчет.  Нажмите Enter для отмены.");
    platform::ticker время{std::chrono::seconds{1}};
    for (int обратныйОтсчет = 5; обратныйОтсчет >= 0; --обратныйОтсчет) {
        platform::write_line(обратныйОтсчет);
        if (platform::wait_for_first(время, *прервать) == platform::event::signal) {
            platform::write_line("Отсчет отменен!");
            return 0;
        }
    }
    пуск();
    return 0;
}
