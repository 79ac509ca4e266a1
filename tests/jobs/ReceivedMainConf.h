/*
 * Builds the text of a complete main.conf and derives from it a table of variants, each paired
 * with the outcome expected of it. wholeMainConf lays down 27 lines, the helpers in received swap
 * or cut lines by number, and receivedRows joins the results to a line and cause of refusal, or to
 * 0 and an empty cause. Line numbers tie it all together: a line added to the base text shifts the
 * numbers passed to the helpers, the 27 in firstLines and the lines the rows expect. Nothing here
 * touches the disk, so the caller must prepare the directories first.
 */
#pragma once

#include <string>
#include <vector>

namespace VexaroTest {

// main.conf files a server may send in place of the one in use: a whole one,
// laid out one entry a line (the rows' lines count on it), and rows made
// from it that must be refused or put in place.
struct ReceivedDirectories {
    // The paths go between quotes as they are, with no escaping, so a quote inside one would end
    // the value early.
    std::string root, bin, conf, log, temp, data;
};

inline std::string wholeMainConf(const ReceivedDirectories& d, const std::string& serverName, int serverPort,
                                 int clientPort) {
    // clang-format off
    return "Vexaro () = \"\" {\n"                                                    // 1
           "    directories () = \"\" {\n"                                           // 2
           "        root (DirName) = \"" + d.root + "\" { }\n"                       // 3
           "        bin (DirName) = \"" + d.bin + "\" { }\n"                         // 4
           "        conf (DirName) = \"" + d.conf + "\" { }\n"                       // 5
           "        log (DirName) = \"" + d.log + "\" { }\n"                         // 6
           "        temp (DirName) = \"" + d.temp + "\" { }\n"                       // 7
           "        data (DirName) = \"" + d.data + "\" { }\n"                       // 8
           "    }\n"                                                                 // 9
           "}\n"                                                                     // 10
           "protocol () = \"\" {\n"                                                  // 11
           "    network () = \"\" {\n"                                               // 12
           "        server-name (String) = \"" + serverName + "\" { }\n"             // 13
           "        server-port (NetworkPort) = \"" + std::to_string(serverPort) + "\" { }\n"  // 14
           "        client-port (NetworkPort) = \"" + std::to_string(clientPort) + "\" { }\n"  // 15
           "        connection () = \"\" {\n"                                        // 16
           "            idle-timeout (Integer) = \"20\" { }\n"                       // 17
           "            connect-timeout (Integer) = \"20\" { }\n"                    // 18
           "            max-retries (Integer) = \"3\" { }\n"                         // 19
           "        }\n"                                                             // 20
           "    }\n"                                                                 // 21
           "}\n"                                                                     // 22
           "log () = \"\" {\n"                                                       // 23
           "    global () = \"\" {\n"                                                // 24
           "        debug-level (Integer) = \"5\" { }\n"                             // 25
           "    }\n"                                                                 // 26
           "}\n";                                                                    // 27
    // clang-format on
}

// Filled by position in receivedRows. Since most fields are strings, a changed order would still
// compile and quietly swap what the rows expect.
struct ReceivedRow {
    std::string what;
    std::string body;
    // Of the refusal; 0: put in place.
    int line = 0;
    // The complete sentence, with its final full stop; empty where line is 0.
    std::string cause;
    // The server's name in use after the reconfigure.
    std::string serverName;
    // A directory the file names that the receipt must not make.
    std::string notMade;
};

namespace received {

// Lines from and to (1-based, inclusive) replaced by text (each line of it
// ending in LF).
inline std::string replaceLines(const std::string& whole, int from, int to, const std::string& text) {
    // Offset of the first character of line from; it stays 0 when from is 1. In "a\nb\nc\n" with
    // from and to both 2, begin becomes 2 and end 4, which leaves "a\n" + text + "c\n".
    std::size_t begin = 0;
    for (int line = 1; line < from; ++line) begin = whole.find('\n', begin) + 1;
    std::size_t end = begin;
    // Line to must exist and end in LF: find would otherwise return npos, and npos + 1 wraps to 0.
    // When to is the last line, end equals the size and the final substr is empty.
    for (int line = from; line <= to; ++line) end = whole.find('\n', end) + 1;
    return whole.substr(0, begin) + text + whole.substr(end);
}
// Later lines move up by the number removed, so a refusal expected below the cut has to be counted
// in the shortened text.
inline std::string withoutLines(const std::string& whole, int from, int to) {
    return replaceLines(whole, from, to, "");
}
inline std::string firstLines(const std::string& whole, int count) {
    return replaceLines(whole, count + 1, 27, "");
}
// The closing LF is what replaceLines needs to keep the following line apart. The value is not
// interpreted, so a "${...}" reference gets into the file unresolved.
inline std::string entry(const std::string& indent, const std::string& name, const std::string& type,
                         const std::string& value) {
    return indent + name + " (" + type + ") = \"" + value + "\" { }\n";
}

}  // namespace received

// d.root (with its trailing '/'): a directory of the test that holds the
// regular file "plain" and the directory "otherdata", and no "newdata".
inline std::vector<ReceivedRow> receivedRows(const ReceivedDirectories& d, int serverPort, int clientPort) {
    using namespace received;
    const std::string& scratch = d.root;
    const std::string whole = wholeMainConf(d, "127.0.0.1", serverPort, clientPort);
    // Must equal the server name given to whole: refused rows expect it because the old
    // configuration stays, and most accepted rows because their file names the same server.
    const std::string in = "127.0.0.1";
    const std::string sp = "protocol.network.server-port";
    const std::string cp = "protocol.network.client-port";
    // Eight spaces, the depth of entries in both network and directories, which is why the data
    // rows use it too. Entries in connection are one level deeper and take twelve.
    const std::string portLine = "        ";
    const auto port = [&](const std::string& value) {
        return replaceLines(whole, 14, 14, entry(portLine, "server-port", "NetworkPort", value));
    };
    const auto data = [&](const std::string& value) {
        return replaceLines(whole, 8, 8, entry(portLine, "data", "DirName", value));
    };
    const auto notAPort = [](const std::string& key, const std::string& value, int lowest) {
        return "The entry \"" + key + "\" is \"" + value + "\", not a port number from " +
               std::to_string(lowest) + " to 65535.";
    };
    // The path is expected without the trailing '/' that the entry has:
    // "/proc/vexaro-received/data/" is reported as "/proc/vexaro-received/data". The reason is the
    // system's English error text, so it depends on the kind of obstacle: a regular file in the
    // path gives "Not a directory".
    const auto notUsable = [](const std::string& path, const std::string& why) {
        return "The entry \"Vexaro.directories.data\" names the directory \"" + path +
               "\", which the start could neither find nor make: " + why + ".";
    };
    std::string crlf;
    // A CR is put before each LF, so the lines keep their numbers.
    for (const char c : whole) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The whole file, then 10 MB of entries nothing reads.
    std::string large = whole + "extra () = \"\" {\n";
    // The size is tested before each append, so the text ends slightly above 10485760 bytes, after
    // some 81,000 entries of about 129 bytes. The counter in the name keeps the entries distinct.
    for (int i = 0; large.size() < 10u * 1024 * 1024; ++i) {
        large += entry("    ", "e" + std::to_string(i), "String", std::string(100, 'v'));
    }
    // Without this the extra block would stay open and the file would be one to refuse.
    large += "}\n";

    return {
        // Blocks left open: a load would close them where the file ends.
        {"a '}' left out after Vexaro", withoutLines(whole, 10, 10), 1,
         "The block of \"Vexaro\" is not closed: the file ends before its '}'.", in, ""},
        {"the last '}' left out", withoutLines(whole, 27, 27), 23,
         "The block of \"log\" is not closed: the file ends before its '}'.", in, ""},
        {"cut after the first line", firstLines(whole, 1), 1,
         "The block of \"Vexaro\" is not closed: the file ends before its '}'.", in, ""},
        {"cut inside protocol.network", firstLines(whole, 14), 12,
         "The block of \"protocol.network\" is not closed: the file ends before its '}'.", in, ""},
        // What the conversations need.
        {"a single entry", "x () = \"\" { }\n", 1, "The entry \"protocol.network.server-name\" is missing.",
         in, ""},
        {"no server-name", withoutLines(whole, 13, 13), 12,
         "The entry \"protocol.network.server-name\" is missing.", in, ""},
        {"an empty server-name", replaceLines(whole, 13, 13, entry(portLine, "server-name", "String", "  ")),
         13, "The entry \"protocol.network.server-name\" is empty.", in, ""},
        {"no server-port", withoutLines(whole, 14, 14), 12, "The entry \"" + sp + "\" is missing.", in, ""},
        {"server-port 0", port("0"), 14, notAPort(sp, "0", 1), in, ""},
        {"server-port 80O", port("80O"), 14, notAPort(sp, "80O", 1), in, ""},
        {"server-port 70000", port("70000"), 14, notAPort(sp, "70000", 1), in, ""},
        {"server-port of another type",
         replaceLines(whole, 14, 14, entry(portLine, "server-port", "Integer", "80")), 14,
         "The entry \"" + sp + "\" is of type \"Integer\", not \"NetworkPort\".", in, ""},
        {"server-port referring to a name", port("${protocol.network.server-name}"), 14,
         notAPort(sp, "127.0.0.1", 1), in, ""},
        {"server-port referring to nothing", port("${protocol.network.base-port}"), 14,
         "The entry \"" + sp + "\" refers to an entry that is missing.", in, ""},
        {"client-port x", replaceLines(whole, 15, 15, entry(portLine, "client-port", "NetworkPort", "x")), 15,
         notAPort(cp, "x", 0), in, ""},
        {"max-retries 0", replaceLines(whole, 19, 19, entry("            ", "max-retries", "Integer", "0")),
         19, "The entry \"protocol.network.connection.max-retries\" is \"0\", not a number above 0.", in, ""},
        // What the start needs.
        {"no directories block", withoutLines(whole, 2, 9), 1,
         "The entry \"Vexaro.directories.root\" is missing.", in, ""},
        {"no data directory", withoutLines(whole, 8, 8), 2,
         "The entry \"Vexaro.directories.data\" is missing.", in, ""},
        {"a data directory under /proc", data("/proc/vexaro-received/data/"), 8,
         notUsable("/proc/vexaro-received/data", "No such file or directory"), in, ""},
        {"a data directory under a regular file", data(scratch + "plain/data/"), 8,
         notUsable(scratch + "plain/data", "Not a directory"), in, ""},

        // Valid, if not what was in use: the server operator's choice.
        {"another server", wholeMainConf(d, "127.0.0.2", serverPort, clientPort), 0, "", "127.0.0.2", ""},
        {"another server port", port("65535"), 0, "", in, ""},
        {"another data directory", data(scratch + "otherdata/"), 0, "", in, ""},
        {"a data directory still to be made", data(scratch + "newdata/"), 0, "", in, scratch + "newdata"},
        {"a data directory through a reference", data("${Vexaro.directories.root}otherdata/"), 0, "", in, ""},
        {"another debug level", replaceLines(whole, 25, 25, entry("        ", "debug-level", "Integer", "2")),
         0, "", in, ""},
        {"no client-port", withoutLines(whole, 15, 15), 0, "", in, ""},
        {"no max-retries", withoutLines(whole, 19, 19), 0, "", in, ""},
        {"CRLF line ends", crlf, 0, "", in, ""},
        {"a UTF-8 byte order mark", "\xEF\xBB\xBF" + whole, 0, "", in, ""},
        {"10 MB of further entries", large, 0, "", in, ""},
    };
}

}  // namespace VexaroTest
