// MariaDB Connector/ODBC 3.1 keeps 1 KiB of every SQLDriverConnect (its parsed connection
// settings) after the connection is freed. The leak sanitizer reads this list from the test
// binary; only leaks whose allocation is inside the driver are suppressed.

extern "C" const char* __lsan_default_suppressions() { return "leak:libmaodbc.so\n"; }
