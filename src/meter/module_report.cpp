#include "meter/module_report.h"

namespace {

// EF 4x, the number, then the module's own text.
constexpr int min_reply = 4;
constexpr int number_at = 2;
constexpr int text_at = 3;

}  // namespace

std::optional<module_report> module_report::decode(const QByteArray& reply) {
    if (reply.size() < min_reply) {
        return std::nullopt;
    }
    module_report out;
    out.index = static_cast<uint8_t>(reply[number_at]);
    out.text = QString::fromUtf8(reply.mid(text_at));
    return out;
}
