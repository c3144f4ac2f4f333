#pragma once
// Fixed texts of the server application and its connections. Tests compare them exactly.

namespace KORVAN::VSM::Text {

// The connect gate's refusal of a plain connection for a user who must use an encrypted one.
inline constexpr char kSecureConnectionsOnly[] = "Only SSL/TLS connections are allowed";

// A logon whose user or group list target cannot be made (the object layer installed none).
inline constexpr char kListTargetNotAvailable[] = "The user and group lists are not available";

// The refusal of a logon (message 13, before the logon's own reply) whose account already has
// as many connections as the server admits for one account.
inline constexpr char kAccountConnectionsExhausted[] =
    "The account has as many connections as the server allows";
// The refusal of a logon (message 13, likewise) that would take one of the last connections of
// the server, which it keeps for administrators.
inline constexpr char kConnectionsReservedForAdministrators[] =
    "The server keeps its last connections for administrators";

// Why a Unix logon over a plain channel is refused (the PAM status given with it is "-1").
inline constexpr char kUnixLogonNeedsEncryption[] =
    "a Unix password is accepted only over an SSL/TLS connection";

// Why a name is not given to a new user (CUserNameRule): the second text of the refusal's event.
// %s: the code point ("U+0009"), resp. the existing name, resp. why ICU cannot be loaded.
inline constexpr char kUserNameNotUtf8[] = "the name is not valid UTF-8";
inline constexpr char kUserNameControl[] = "the name holds the control character %s";
inline constexpr char kUserNameInvisible[] = "the name holds the invisible character %s";
inline constexpr char kUserNameEmpty[] = "the name is empty but for white space";
inline constexpr char kUserNameLookAlike[] = "the name reads as the existing name '%s'";
inline constexpr char kUserNameMixedScripts[] = "the name mixes the letters of several scripts";
inline constexpr char kUserNameMixedNumbers[] =
    "the name mixes the digits of several number systems";
inline constexpr char kUserNameHiddenMarks[] = "the name holds combining marks that cannot be seen";
inline constexpr char kUserNameUncommon[] =
    "the name holds the character %s, which names do not use";
inline constexpr char kUserNameUncheckable[] = "the name cannot be checked for look-alikes (%s)";

// Why a logon is refused that was not judged on its password (message 13, before the logon's
// reply): the user's record (or the server database's other records the logon reads) could
// not be read; message 10 came without a proof for a salt that message 9 gave this connection
// (none, or one already spent); the PAM service that checks Unix passwords does not start.
inline constexpr char kLogonDatabaseUnreachable[] = "The server database cannot be reached";
inline constexpr char kLogonWithoutProof[] =
    "The logon sent no password proof for a salt of this connection";
inline constexpr char kUnixCheckUnavailable[] = "Unix passwords cannot be checked on this server";
// Why a logon message of a connection that is logged on changes nothing.
inline constexpr char kLogonAlreadyDone[] = "The connection is logged on already";

// Why a Unix logon is refused at once while another Unix password check from the same network
// runs (the PAM status given with it is "-1").
inline constexpr char kUnixCheckUnderWay[] =
    "another Unix password check from this network is under way";

// Why a client certificate was refused; kCertUnexpectedStatus takes the check's status (%lx).
inline constexpr char kCertRevoked[] = "The certificate has been revoked";
inline constexpr char kCertSignatureNotVerified[] =
    "The signature of the certificate cannot be verified";
inline constexpr char kCertExpired[] = "The certificate appears to have expired";
inline constexpr char kCertUntrustedRoot[] =
    "The Certificate is not signed by a trusted Certificate Authority";
inline constexpr char kCertWrongUsage[] = "The certificate is not valid for the requested usage";
inline constexpr char kCertUnexpectedStatus[] = "Unexpected certificate policy status 0x%lx";
// What start did about a server folder (data, log, snapshots) or the files in it that other
// accounts could read: the second text of event E0141 with the folder's path. The modes are
// octal (%o), the counts decimal.
inline constexpr char kFolderMadePrivate[] =
    "mode %o left it open to other accounts; its mode is now %o";
inline constexpr char kFilesMadePrivate[] =
    "%u of its files were open to other accounts; they are now the server account's alone";
inline constexpr char kFilesLeftOpen[] =
    "%u of its files are open to other accounts and cannot be changed";

// Why a verified client certificate cannot log anybody on: its subject has no common name.
inline constexpr char kCertNoCommonName[] = "The certificate has no common name";

// Said once on standard error when the events cannot be entered in the system log (%s: the
// socket and the reason).
inline constexpr char kSystemLogUnreachable[] =
    "The system log cannot be reached (%s); events are written to standard error only.\n";

// What "korvan-server --help" prints after the usage: the settings a server needs. The %s are
// the settings file, the base folder an install takes by default and local mode's folder.
inline constexpr char kServerSettingsHelp[] =
    "\n"
    "Settings: group [Server] of the settings file %s\n"
    "($KORVAN_SETTINGS names another; --install writes it):\n"
    "  BasePath=DIR  the server's folder (required; --install takes --basepath, else %s)\n"
    "  DataPath=DIR  the server and repository databases (default: BasePath/data/)\n"
    "  LogPath=DIR   the logs of the databases (default: BasePath/log/)\n"
    "  PortNo=N      the TCP port clients connect to (required; --install takes --port)\n"
    "The databases on a MySQL or MariaDB server instead of DataPath (all four, or none):\n"
    "  MySQLServer=HOST[:PORT]  the database server (127.0.0.1:3306, [::1]:3307)\n"
    "  MySQLPort=N              its port, when MySQLServer names none (default 3306)\n"
    "  MySQLDB=NAME             the database; MySQLUsername=USER, MySQLPassword=PASSWORD\n"
    "through unixODBC with the driver registered as \"MySQL ODBC 5.1 Driver\" in odbcinst.ini\n"
    "(MariaDB Connector/ODBC, libmaodbc.so).\n"
    "One server runs on a base folder, on a data folder and on a database at a time.\n"
    "Local mode (--local) reads no settings: it keeps everything in %s/\n"
    "and listens on the loopback addresses only, port 8010.\n";

// What "korvan-server --unlock USER" prints: the request reached the running server (%s: the
// user); no server runs, so none holds a lock (%s: the user); the request was not made (%s: the
// reason).
inline constexpr char kUnlockRequested[] =
    "Have asked the Korvan Server to clear the password locks of '%s'...\n";
inline constexpr char kUnlockNoServer[] =
    "No Korvan Server is running: none holds a password lock of '%s' (a server starts with "
    "every account unlocked)\n";
inline constexpr char kUnlockNotRequested[] = "Unable to ask the Korvan Server to unlock (%s)\n";
inline constexpr char kUnlockNoUserName[] = "a user name is needed, on one line";
// What the running server reports of an unlock request (the text of its event; %s: the user,
// then the reason the user could not be read).
inline constexpr char kUnlockDone[] =
    "korvan-server --unlock: the password locks of user '%s' are cleared";
inline constexpr char kUnlockNoSuchUser[] = "korvan-server --unlock: there is no user '%s'";
inline constexpr char kUnlockFailed[] = "korvan-server --unlock of user '%s': %s";

// Why a start is refused (the text of event E0620): another server holds the data folder's lock
// (the folder, the lock file), or the lock file cannot be made or locked (the folder, the
// reason).
inline constexpr char kDataFolderInUse[] =
    "the data folder '%s' is in use by another server (it holds the lock file '%s')";
inline constexpr char kDataFolderNotLocked[] = "the data folder '%s' cannot be locked (%s)";
// Why a start with MySQL settings is refused (the text of event E0620): the server setting is
// no host nor host:port (the setting), the port setting is no port (its text), or the two name
// different ports (both texts).
inline constexpr char kMySQLServerInvalid[] =
    "the setting MySQLServer '%s' is neither a host nor host:port";
inline constexpr char kMySQLPortInvalid[] =
    "the setting MySQLPort '%s' is not a port number (1 to 65535)";
inline constexpr char kMySQLPortConflict[] =
    "the setting MySQLServer '%s' names another port than the setting MySQLPort '%s'";

// A start whose database server did not answer: the wait before the next try (%u seconds,
// then the try's number and the number of tries).
inline constexpr char kDatabaseStartWait[] =
    "the database server does not answer yet: the start waits %u s and tries again (try %d of %d)";

// The watch of the server's hold on its SQL database: the hold was lost (%s: how, the database
// layer's text) and is taken again, or another server holds it now and this one stops.
inline constexpr char kServerHoldTakenAgain[] = "%s; this server holds it again";
inline constexpr char kServerHoldTakenByOther[] = "%s; this server stops serving";

}  // namespace KORVAN::VSM::Text
