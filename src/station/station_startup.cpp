/*
 * Runs the station's start-up as one coroutine: it waits for the operator's sign-in, then asks the
 * server for the settings, the permissions and, for the calibration role, the reference list, one
 * request after another. The answers gather in the single record d. Its result is set last, just
 * before signal_done, so a listener finds the record complete.
 */
#include "station/station_startup.h"

#include "async/root_tasks.h"
#include "async/wait_for_event.h"
#include "logging/trace.h"
#include "server/server_sign_in.h"
#include "server/web_nam.h"
#include "server/web_reply.h"

const char* const station_startup::old_build_text = "Версия ниже допустимой";
const char* const station_startup::no_permission_text = "Нет прав доступа";

namespace {

const QString permission_calibration = QStringLiteral("workman");
const QString permission_inspection = QStringLiteral("otc");
const QString key_presets = QStringLiteral("tarvel_calib_dev_settings");

}  // namespace

station_startup::station_startup(web_nam* server_, uint32_t build_stamp, QObject* parent)
    : QObject(parent),
      server(server_),
      stamp(build_stamp),
      signing_in(new server_sign_in(server_, this)),
      running(new root_tasks(this)) {}

station_startup::~station_startup() {
    running->clear();
}

void station_startup::start() {
    // The old run goes before the record is reset, so it cannot write its answers into the new
    // one.
    stop();
    d = decision();
    running->start(run());
}

void station_startup::stop() {
    running->clear();
}

step_task<void> station_startup::run() {
    // A sign-in finished before start() is taken as it stands; waiting for its signal then would
    // wait for something already past.
    if (!signing_in->is_signed_in()) {
        server_sign_in* sign = signing_in;
        co_await wait_for_event(static_cast<station_clock*>(nullptr), -1,
                                [sign](QObject* context, const wait_for_event::wake_fn& wake) {
                                    connect(sign, &server_sign_in::signal_signed_in, context, wake);
                                });
    }
    co_await decide();
}

step_task<void> station_startup::decide() {
    d.caption = signing_in->caption();
    TRACE_EXC << "signed in";

    const QVariantMap settings = co_await server->get_settings();
    d.min_build = web_reply::min_build(settings);
    TRACE_EXC << "db_version" << d.min_build;
    TRACE_EXC << "cur_version" << stamp;
    // An equal build passes: with a minimum of 1666341652, stamp 1666341651 is refused and
    // 1666341652 goes on. A refusal leaves presets, permissions and role at their defaults.
    if (d.min_build > stamp) {
        d.fault = QString::fromUtf8(old_build_text);
        d.result = outcome::build_too_old;
        emit signal_done();
        co_return;
    }

    TRACE_EXC << settings.value(key_presets).toString();
    d.presets = web_reply::presets(settings);

    d.permissions = co_await server->get_permissions();
    TRACE_EXC << d.permissions.join(QLatin1Char(','));
    // Inspection is tested first, so a user holding both permissions gets the inspection role.
    if (d.permissions.contains(permission_inspection)) {
        d.station_role = role::inspection;
    } else if (d.permissions.contains(permission_calibration)) {
        d.station_role = role::calibration;
    } else {
        d.fault = QString::fromUtf8(no_permission_text);
        d.result = outcome::no_permission;
        emit signal_done();
        co_return;
    }

    if (d.station_role == role::calibration) {
        d.etalons = co_await server->get_etalons();
        TRACE_EXC << "etalons count" << d.etalons.size();
    }
    d.result = outcome::ready;
    emit signal_done();
}
