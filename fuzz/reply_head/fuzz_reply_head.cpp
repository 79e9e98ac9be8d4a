// Arbitrary bytes as the head of a server reply, handed over line by line as the transfer does, then
// read as the station reads it: status, joined fields, the announced length and the cookies, which go
// into a cookie store as a sign-in reply's do.
#include <QByteArray>
#include <QNetworkCookieJar>
#include <QUrl>
#include <cstddef>
#include <cstdint>

#include "logging/trace.h"
#include "server/http_reply_head.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    debug_level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    http_reply_head head;
    qint64 given = 0;
    for (int from = 0; from < bytes.size();) {
        const int end = bytes.indexOf('\n', from);
        const int next = end < 0 ? bytes.size() : end + 1;
        given += next - from;
        const bool taken = head.take_line(bytes.mid(from, next - from));
        if (taken != (given <= http_reply_head::max_bytes)) {
            __builtin_trap();
        }
        if (!taken) {
            break;
        }
        from = next;
    }
    const int status = head.status();
    if (status != 0 && (status < 100 || status > 999)) {
        __builtin_trap();
    }
    if (head.complete() && status < 200) {
        __builtin_trap();
    }
    const http_reply_head::fields joined = head.joined();
    if (joined.size() > head.received().size()) {
        __builtin_trap();
    }
    if (head.content_length() < -1) {
        __builtin_trap();
    }
    QNetworkCookieJar jar;
    const QUrl url(QStringLiteral("https://127.0.0.1:8443/auth"));
    jar.setCookiesFromUrl(head.cookies(), url);
    jar.cookiesForUrl(QUrl(QStringLiteral("https://127.0.0.1:8443/api/get_settings")));
    return 0;
}
