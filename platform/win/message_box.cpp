#include "platform/win/message_box.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/win/utf8.h"

int MessageBoxW(HWND, LPCWSTR lpText, LPCWSTR lpCaption, UINT) {
    std::string line = win::toUtf8(lpCaption != nullptr ? lpCaption : u"Error");
    line += ": ";
    line += win::toUtf8(lpText != nullptr ? lpText : u"");
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // nowhere to show it; the box counts as dismissed all the same
        }
        done += static_cast<std::size_t>(n);
    }
    return IDOK;
}
