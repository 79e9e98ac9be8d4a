#pragma once

#include <QStringList>

class QTextStream;

// Developer entry point: a meter object (device_calib) sends VUDODIV5 commands through the DLMS
// tunnel (pdu_worker) over the HDLC link on a serial device; each reply is printed in hexadecimal
// with the meter object's decoded form. The identity ("EF06", sent on the association) comes first.
//
//   <name> --device PATH [--baud N] [--client N] [--server N]
//          [--password TEXT | --password-file PATH] [--timeout MS] COMMAND_HEX...
//   <name> --device PATH [...] get CLASS OBIS ATTRIBUTE
//   <name> --device PATH [...] set CLASS OBIS ATTRIBUTE VALUE_HEX
//   <name> --help      the usage, its first line naming the program and <name>; exit code 0
//
// get and set run on an association of their own (no tunnel, no identity) and print the UA's
// parameters, the AARE's PDU size and conformance and the answer as JSON; VALUE_HEX is written as an
// octet string. Every run ends with DISC ("DISC -> UA", "DM" or "no reply").
//
// args[0] is the command's name (as in QCoreApplication::arguments()). Needs a QCoreApplication whose
// event loop is not running: the client runs it until it is done. Returns 0 when the association and every
// command got a reply (get: data, set: success), 1 when something went unanswered or was refused or the
// device could not be opened, 2 on a usage error.
int dlms_client_main(const QStringList& args);

// The same, printing to out.
int dlms_client_main(const QStringList& args, QTextStream& out);
