// The command line as an operator types it: every number option takes a plain
// decimal within the range its help states, and a misspelt option is answered
// with the nearest one the command takes.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ops/command_line.h"
#include "ops/database.h"
#include "ops/defaults.h"
#include "vorn_deployment.h"

namespace {

const std::string server = deployment::knownServerIds[0];

// readCommandLine's status (-1: go on) and what it said on standard error.
int readLine(collector::CommandLine& line, const std::vector<std::string>& words,
             std::string& said) {
  std::vector<const char*> argv{"vorn-collector"};
  for (const std::string& word : words) argv.push_back(word.c_str());
  testing::internal::CaptureStderr();
  const int status = collector::readCommandLine(line, static_cast<int>(argv.size()), argv.data());
  said = testing::internal::GetCapturedStderr();
  return status;
}

TEST(CollectorOptions, NumbersArePlainDecimalsWithinTheirRange) {
  struct Row {
    std::vector<std::string> words;
    std::string says;  // "" when the line is taken
  } rows[] = {
      {{"serve", "--max-mph", "nan"},
       "--max-mph: wants a decimal number from 1 to 1000, got 'nan'"},
      {{"serve", "--max-mph", "inf"}, "--max-mph: wants a decimal number"},
      {{"serve", "--max-mph", "1e2"}, "--max-mph: wants a decimal number"},
      {{"serve", "--max-mph", "0x50"}, "--max-mph: wants a decimal number"},
      {{"serve", "--max-mph", " 90"}, "--max-mph: wants a decimal number"},
      {{"serve", "--max-mph", "90 "}, "--max-mph: wants a decimal number"},
      {{"serve", "--max-mph", "+90"}, "--max-mph: wants a decimal number"},
      {{"serve", "--max-mph", "90."}, "--max-mph: wants a decimal number"},
      {{"serve", "--max-mph", "0.99"}, "--max-mph: 0.99 is out of range (1 to 1000)"},
      {{"serve", "--max-mph", "1"}, ""},
      {{"serve", "--max-mph", "1000"}, ""},
      {{"serve", "--max-mph", "1000.01"}, "--max-mph: 1000.01 is out of range (1 to 1000)"},
      {{"serve", "--server-max-mph", server + "=0x50"},
       "--server-max-mph " + std::string(server) + ": wants a decimal number"},
      {{"serve", "--server-max-mph", server + "= 0x50"}, "wants a decimal number"},
      {{"serve", "--server-max-mph", server + "= 80"}, "wants a decimal number"},
      {{"serve", "--server-max-mph", server + "=80 "}, "wants a decimal number"},
      {{"serve", "--server-max-mph", server + "=nan"}, "wants a decimal number"},
      {{"serve", "--server-max-mph", server + "=0.5"}, "0.5 is out of range (1 to 1000)"},
      {{"serve", "--server-max-mph", server + "=80.5"}, ""},
      {{"serve", "--listen", "127.0.0.1:87870"},
       "--listen: the port 87870 is out of range (0 to 65535)"},
      {{"serve", "--listen", "127.0.0.1:65536"}, "out of range (0 to 65535)"},
      {{"serve", "--listen", "127.0.0.1:65535"}, ""},
      {{"serve", "--listen", "127.0.0.1:0x50"}, "--listen: the port wants a whole number"},
      {{"serve", "--listen", "127.0.0.1: 80"}, "--listen: the port wants a whole number"},
      {{"serve", "--listen", "127.0.0.1"}, "--listen wants ADDR:PORT"},
      {{"serve", "--metrics-listen", "[::1]:99999"}, "--metrics-listen: the port 99999 is out"},
      {{"serve", "--max-reports-per-minute", "-1"}, "wants a whole number from 0 to 100000"},
      {{"serve", "--max-reports-per-minute", "0"}, ""},
      {{"serve", "--max-reports-per-minute", "100000"}, ""},
      {{"serve", "--max-reports-per-minute", "100001"}, "100001 is out of range"},
      {{"serve", "--max-connections-per-address", "1.5"}, "wants a whole number"},
      {{"serve", "--board-reuse-ms", "60000"}, ""},
      {{"serve", "--board-reuse-ms", "60001"}, "--board-reuse-ms: 60001 is out of range"},
      {{"serve", "--board-cache-entries", "15"}, "15 is out of range (16 to 1000000)"},
      {{"serve", "--board-cache-entries", "16"}, ""},
      {{"serve", "--board-cache-mb", "3"}, "3 is out of range (4 to 1000000)"},
      {{"serve", "--board-cache-mb", "4"}, ""},
      {{"serve", "--event-retention-days", "0"}, "0 is out of range (1 to 36500)"},
      {{"serve", "--event-retention-days", "1"}, ""},
      {{"serve", "--event-retention-days", "36500"}, ""},
      {{"serve", "--event-retention-days", "36501"}, "36501 is out of range (1 to 36500)"},
      {{"activity", "--min-miles", "nan"}, "--min-miles: wants a decimal number"},
      {{"activity", "--min-miles", "1000000"}, ""},
      {{"activity", "--min-miles", "1000000.5"}, "--min-miles: 1000000.5 is out of range"},
      {{"flags", "accept", "0x50"}, "wants a whole number from 1"},
      {{"flags", "accept", "0"}, "0 is out of range"},
      {{"flags", "reject", "9223372036854775807"}, ""},
      {{"flags", "reject", "9223372036854775808"}, "9223372036854775808 is out of range"},
      {{"event", "remove", "1e3"}, "wants a whole number"},
      {{"serve", "--public-url", "http://vorn.example"},
       "--public-url: http:// only to a loopback"},
      {{"serve", "--public-url", "https://vorn.example/"}, ""},
      {{"serve", "--public-url", "https://a.example", "--public-url", "https://b.example"},
       "--public-url"},
  };
  for (const Row& row : rows) {
    collector::CommandLine line;
    std::string said;
    const int status = readLine(line, row.words, said);
    const std::string shown = row.words[1] + " " + row.words.back();
    if (row.says.empty()) {
      EXPECT_EQ(status, -1) << shown << ": " << said;
    } else {
      EXPECT_GT(status, 0) << shown;
      EXPECT_NE(said.find(row.says), std::string::npos) << shown << ": " << said;
    }
  }
}

TEST(CollectorOptions, ValuesAreReadAsDecimalsAndMisspeltOptionsGetTheNearest) {
  collector::CommandLine line;
  std::string said;
  ASSERT_EQ(readLine(line,
                     {"serve", "--max-connections-per-address", "010", "--max-mph", "080.5",
                      "--listen", "[::1]:08787"},
                     said),
            -1)
      << said;
  EXPECT_EQ(line.serve.options.maxConnectionsPerAddress, 10);  // not octal
  EXPECT_EQ(line.serve.options.speedLimits.everyServerMph, 80.5);
  EXPECT_EQ(line.serve.options.port, 8787);
  collector::CommandLine linked;
  ASSERT_EQ(readLine(linked, {"serve", "--public-url", "https://vorn.example/hub//"}, said), -1);
  EXPECT_EQ(linked.serve.options.publicUrl, "https://vorn.example/hub");
  collector::CommandLine ids;
  ASSERT_EQ(readLine(ids, {"flags", "accept", "010", "9223372036854775807"}, said), -1) << said;
  EXPECT_EQ(ids.flags.ids, (std::vector<std::int64_t>{10, INT64_MAX}));

  struct Row {
    std::vector<std::string> words;
    const char* says;
  } rows[] = {
      {{"serve", "--max-mhp", "90"}, "--max-mhp: did you mean --max-mph?"},
      {{"serve", "--server-max-mhp=" + server + "=80"}, "did you mean --server-max-mph?"},
      {{"serve", "--lisen", "127.0.0.1:1"}, "did you mean --listen?"},
      {{"player", "add", "Night Owl", "--inii", "x.ini"}, "did you mean --ini?"},
      {{"activity", "--min-mile", "5"}, "did you mean --min-miles?"},
      {{"serv"}, "serv: did you mean serve?"},
      {{"flags", "lst"}, "lst: did you mean list?"},
      {{"player", "ad", "Night Owl"}, "ad: did you mean add?"},
      {{"player", "add"}, "NAME is required"},
      {{"cpoy", "--from", "sqlite:a.db"}, "cpoy: did you mean copy?"},
      {{"copy", "--from", "sqlite:a.db"}, "--to is required"},
      {{"serve", "--something-else", "1"}, "The following arguments were not expected"},
  };
  for (const Row& row : rows) {
    collector::CommandLine misspelt;
    EXPECT_GT(readLine(misspelt, row.words, said), 0) << row.words.back();
    EXPECT_NE(said.find(row.says), std::string::npos) << row.words.back() << ": " << said;
  }
}

}  // namespace

namespace {

TEST(CollectorOptions, TheDefaultsFileIsReadAsSystemdReadsIt) {
  std::istringstream file(
      "# a comment\n"
      "; another\n"
      "VORN_COLLECTOR_DB=\"sqlite:/var/lib/vorn-collector/vorn-collector.db\"\n"
      "PLAIN=  two words  \n"
      "SINGLE='  kept  \\n'\n"
      "DOUBLE=\"say \\\"hi\\\" \\\\ \\$HOME\"\n"
      "ESCAPED=Road\\ Kings\\ \n"
      "MIXED=a\"b c\"d\n"
      "EMPTY=\n"
      "TWICE=first\n"
      "TWICE=second\n"
      "no equals sign\n"
      "VORN_SERVER_NAMES=\"" +
      server + "=Road Kings;  ;" + server + "=Night Shift \"\n");
  const auto values = collector::readEnvironmentFile(file);
  const std::map<std::string, std::string> expected{
      {"VORN_COLLECTOR_DB", "sqlite:/var/lib/vorn-collector/vorn-collector.db"},
      {"PLAIN", "two words"},
      {"SINGLE", "  kept  \\n"},
      {"DOUBLE", "say \"hi\" \\ $HOME"},
      {"ESCAPED", "Road Kings "},
      {"MIXED", "ab cd"},
      {"EMPTY", ""},
      {"TWICE", "second"},
      {"VORN_SERVER_NAMES", server + "=Road Kings;  ;" + server + "=Night Shift "},
  };
  EXPECT_EQ(values, expected);
  EXPECT_EQ(collector::serverNameEntries(values.at("VORN_SERVER_NAMES")),
            (std::vector<std::string>{server + "=Road Kings", server + "=Night Shift"}));
}

TEST(CollectorOptions, QuotedOptionsAndAMissingRoleSayWhatToDo) {
  // VORN_COLLECTOR_OPTS="--server-name ID=\"Road Kings\"", as systemd splits it, and a title.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"serve", "--server-name", server + "=\"Road", "Kings\""},
        std::vector<std::string>{"serve", "--title", "'Our", "Hub'"}}) {
    collector::CommandLine line;
    std::string said;
    EXPECT_GT(readLine(line, words, said), 0) << words[2];
    EXPECT_NE(said.find("A server name with spaces goes in VORN_SERVER_NAMES"), std::string::npos)
        << said;
  }

  const std::string role = "connection to server failed: FATAL:  role \"root\" does not exist";
  EXPECT_EQ(collector::serviceUserHint(
                role, {"player", "add", "Night Owl's", "--db", "postgresql:///vorn"}),
            "; PostgreSQL has no role of this system user: run the command as the service's "
            "user, as root with: runuser -u vorn-collector -- vorn-collector player add "
            "'Night Owl'\\''s' --db postgresql:///vorn");
  EXPECT_EQ(collector::serviceUserHint("FATAL:  database \"vorn\" does not exist", {"export"}), "");
}

}  // namespace

// The start line names the database, never its password.
TEST(CollectorOptions, TheDatabaseIsNamedWithoutItsPassword) {
  const struct {
    const char* url;
    const char* shown;
  } rows[] = {
      {"sqlite:/var/lib/vorn-collector/vorn-collector.db",
       "/var/lib/vorn-collector/vorn-collector.db"},
      {"postgresql://vorn:s3cret@db.example:5432/vorn", "postgresql://vorn@db.example:5432/vorn"},
      {"postgresql://vorn@db.example/vorn", "postgresql://vorn@db.example/vorn"},
      {"postgresql:///vorn?host=/run/postgresql", "postgresql:///vorn?host=/run/postgresql"},
      {"postgresql://db.example/vorn?user=vorn&password=s3cret&sslmode=require",
       "postgresql://db.example/vorn?user=vorn&password=***&sslmode=require"},
      {"host=db.example password=s3cret dbname=vorn", "host=db.example password=*** dbname=vorn"},
  };
  for (const auto& row : rows) EXPECT_EQ(collector::shownDatabase(row.url), row.shown) << row.url;
}
