/*
 * Checks the command line, the runtime switches and the conversation listing by calling the
 * functions directly, without starting a server process. The option and switch tests compare
 * parsed values and, for wrong options, the exact error text. The switch test then applies
 * switches to a simulation and sends it requests, so it also proves their effect. The listing test
 * passes rooms through roomsJson and describeRooms in turn, which shows that the two agree on the
 * format.
 */
#include "devserver/devserver.h"

#include <gtest/gtest.h>

#include <optional>

#include "testing/fake_nextcloud.h"

namespace devserver {
namespace {

// A changed default has to be changed here as well.
TEST(Options, Defaults) {
  base::Result<Options> o = parseOptions({});
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->port, 0);
  EXPECT_EQ(o->host, "127.0.0.1");
  // Comparing whole vectors also proves that there is exactly one user.
  EXPECT_EQ(o->users, std::vector<User>{defaultUser()});
  EXPECT_FALSE(o->autoGrant);
  EXPECT_TRUE(o->talk);
  EXPECT_EQ(o->talkVersion, 22);
  EXPECT_FALSE(o->talkForbidden);
  EXPECT_FALSE(o->forcePasswords);
  EXPECT_FALSE(o->maintenance);
  EXPECT_TRUE(o->rewriting);
  EXPECT_EQ(o->forcedStatus, 0);
  EXPECT_EQ(o->delay.count(), 0);
  EXPECT_FALSE(o->minPasswordLength);
}

// Mixes the "--name value" and "--name=value" forms on one line, so a value that is not consumed
// properly would shift the arguments after it and show up as an error.
TEST(Options, EverySwitch) {
  base::Result<Options> o = parseOptions({"--port", "8080", "--host=::1", "--base-path", "/nextcloud/",
                                          "--user", "bob:pw1:Bob: The Builder", "--user=carol:pw2",
                                          "--auto-grant=carol", "--no-talk", "--status", "503:maintenance",
                                          "--delay", "3s", "--min-password", "4", "--url-file", "/tmp/u",
                                          "--quiet", "--talk-version=20", "--force-passwords", "--no-rewrite",
                                          "--maintenance", "--talk-forbidden"});
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->port, 8080);
  EXPECT_EQ(o->host, "::1");
  // The slash at the end of the argument is gone.
  EXPECT_EQ(o->basePath, "/nextcloud");
  // Only the first two colons separate, so bob's display name keeps its own; carol gave none and
  // has an empty one.
  EXPECT_EQ(o->users, (std::vector<User>{{"bob", "pw1", "Bob: The Builder"}, {"carol", "pw2", ""}}));
  EXPECT_EQ(o->autoGrant, "carol");
  EXPECT_FALSE(o->talk);
  // The single value "503:maintenance" fills both the status and the message.
  EXPECT_EQ(o->forcedStatus, 503);
  EXPECT_EQ(o->forcedMessage, "maintenance");
  EXPECT_EQ(o->delay.count(), 3000);
  EXPECT_EQ(o->minPasswordLength, 4u);
  EXPECT_EQ(o->urlFile, "/tmp/u");
  EXPECT_TRUE(o->quiet);
  EXPECT_EQ(o->talkVersion, 20);
  EXPECT_TRUE(o->talkForbidden);
  EXPECT_TRUE(o->forcePasswords);
  EXPECT_FALSE(o->rewriting);
  EXPECT_TRUE(o->maintenance);

  // --auto-grant stands without a value right before another option: it must leave --delay alone
  // and settle on the first user.
  base::Result<Options> grantFirst = parseOptions({"--user", "dave:x", "--auto-grant", "--delay", "250ms"});
  ASSERT_TRUE(grantFirst.ok()) << grantFirst.error().text();
  EXPECT_EQ(grantFirst->autoGrant, "dave");
  EXPECT_EQ(grantFirst->delay.count(), 250);
  // A number without a unit counts as milliseconds.
  base::Result<Options> plainDelay = parseOptions({"--delay=40"});
  ASSERT_TRUE(plainDelay.ok()) << plainDelay.error().text();
  EXPECT_EQ(plainDelay->delay.count(), 40);
}

// The full texts are compared, so rewording a message in parseOptions needs the same change here.
TEST(Options, Mistakes) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The cases cover a missing value, values outside their range or form, a user given twice or not
  // known, a value where none is allowed, and an unknown name. "2h" fails because h is no unit and
  // stays in the number.
  const Case cases[] = {
      {{"--port"}, "--port needs a value"},
      {{"--port", "70000"}, "--port \"70000\": use a number from 0 to 65535"},
      {{"--host", "0.0.0.0"},
       "--host \"0.0.0.0\": the development server listens on loopback only (127.0.0.1, localhost or ::1)"},
      {{"--base-path", "nextcloud"}, "--base-path \"nextcloud\": use a path such as /nextcloud"},
      {{"--user", "alice"}, "--user \"alice\": use LOGIN:APP-PASSWORD[:DISPLAY NAME]"},
      {{"--user", "alice:"}, "--user \"alice:\": the app password is empty"},
      {{"--user", "a:1", "--user", "a:2"}, "--user \"a\": the user is given twice"},
      {{"--auto-grant=zed"}, "--auto-grant: there is no user \"zed\""},
      {{"--status", "42"}, "--status \"42\": use an HTTP status such as 401 or 503"},
      {{"--delay", "soon"}, "--delay \"soon\": use milliseconds or a unit, e.g. 500ms or 3s (at most an hour)"},
      {{"--delay", "2h"}, "--delay \"2h\": use milliseconds or a unit, e.g. 500ms or 3s (at most an hour)"},
      {{"--no-talk=1"}, "--no-talk takes no value"},
      {{"--talk-version", "x"}, "--talk-version \"x\": use a major version such as 20 or 22"},
      {{"--force-passwords=yes"}, "--force-passwords takes no value"},
      {{"--colour"}, "unknown argument \"--colour\" (see --help)"},
  };
  for (const Case& c : cases) {
    // Adds the expected message to a failure, since all cases share the same lines.
    SCOPED_TRACE(c.error);
    base::Result<Options> o = parseOptions(c.args);
    // Must hold before the error is read; a case that parses without complaint ends the test here.
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().text(), c.error);
  }
}

// Switches typed on the server's input or posted to it change the
// simulation while it runs.
TEST(Switches, ParsedAndApplied) {
  using Name = Switch::Name;
  // An empty want means that the line must be refused. The lines with tabs, extra blanks and line
  // ends show that only the words count.
  const struct {
    const char* line;
    std::optional<Switch> want;
  } cases[] = {
      {"maintenance on", Switch{Name::maintenance, true, ""}},
      {"  maintenance\toff\r\n", Switch{Name::maintenance, false, ""}},
      {"force-passwords 1", Switch{Name::forcePasswords, true, ""}},
      {"force-passwords 0", Switch{Name::forcePasswords, false, ""}},
      {"revoke", Switch{Name::revoke, false, ""}},
      {" revoke\talice \n", Switch{Name::revoke, false, "alice"}},
      {"revoke alice bob", std::nullopt},
      {"maintenance", std::nullopt},
      {"maintenance yes", std::nullopt},
      {"maintenance on now", std::nullopt},
      {"talk off", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    base::Result<Switch> s = parseSwitch(c.line);
    // The error text is read only when there is an error, because the message is also built from
    // results that succeeded.
    ASSERT_EQ(s.ok(), c.want.has_value()) << (s.ok() ? "" : s.error().text());
    if (c.want) {
      EXPECT_EQ(*s, *c.want);
    }
  }

  // The simulation answers serve directly, so no port or thread is involved.
  fake::Nextcloud sim;
  sim.addUser("alice", "pw");
  fake::Request user;
  user.method = "GET";
  user.path = "/ocs/v2.php/cloud/user";
  user.hasAuth = true;
  user.authUser = "alice";
  user.authPassword = "pw";
  // The same request is sent with maintenance on and then off, so only the switch can explain the
  // change from 503 to 200.
  EXPECT_EQ(applySwitch(sim, {Name::maintenance, true, ""}), "maintenance mode on: every request gets 503");
  fake::Reply r = sim.serve(user);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers["X-Nextcloud-Maintenance-Mode"], "1");
  EXPECT_EQ(applySwitch(sim, {Name::maintenance, false, ""}), "maintenance mode off");
  EXPECT_EQ(sim.serve(user).status, 200);

  // "revoke": the app passwords stop working, the login password does not.
  sim.addUser("bob", "pw");
  // Alice ends up with two app passwords and bob with one. The request uses alice's first; the
  // second is there to be counted.
  user.authPassword = sim.addAppPassword("alice");
  sim.addAppPassword("alice");
  sim.addAppPassword("bob");
  EXPECT_EQ(sim.serve(user).status, 200);
  // Revoking for one login has to leave bob's password alone, which the count of 1 in the next
  // revocation confirms.
  EXPECT_EQ(applySwitch(sim, {Name::revoke, false, "alice"}), "2 app passwords of alice revoked");
  r = sim.serve(user);
  // The same request got 200 just before the revocation, so the password itself was valid until
  // then.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"ocs":{"meta":{"status":"failure","statuscode":997,"message":"Unauthorised"},"data":[]}})");
  EXPECT_EQ(applySwitch(sim, {Name::revoke, false, ""}), "1 app password revoked");
  EXPECT_TRUE(sim.appPasswords("bob").empty());
  // Back to the password given to addUser, which no revocation touches.
  user.authPassword = "pw";
  EXPECT_EQ(sim.serve(user).status, 200);
}

// One room has only the basic values and the other has every optional one, so both forms of each
// line appear in the listing.
TEST(Rooms, ListingForPeople) {
  fake::Room plain;
  plain.token = "abc12345";
  plain.name = "Plain";
  plain.type = 3;
  plain.owner = "alice";
  // Copied from plain, so the type and the owner are the same and only the values set below
  // differ.
  fake::Room full = plain;
  full.token = "xyz98765";
  full.name = "Team \"sync\"";
  full.password = "correct horse";
  full.description = "Weekly <planning>";
  full.lobbyState = 1;
  // A lobby without an end prints just "on", which keeps the expected text free of the time zone.
  full.lobbyTimer = 0;

  // The listing is built from the JSON that roomsJson really writes, not from a text made up for
  // the test.
  std::string json = roomsJson({plain, full}, "http://127.0.0.1:1234");
  base::Result<std::string> text = describeRooms(json);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text,
            "2 conversations\n"
            "  \"Plain\"  http://127.0.0.1:1234/call/abc12345, public, by alice\n"
            "    password:    none\n"
            "    description: none\n"
            "    lobby:       off\n"
            "  \"Team \\\"sync\\\"\"  http://127.0.0.1:1234/call/xyz98765, public, by alice\n"
            "    password:    \"correct horse\"\n"
            "    description: \"Weekly <planning>\"\n"
            "    lobby:       on\n");

  EXPECT_EQ(*describeRooms("[]"), "no conversations\n");
  // An empty object holds nothing either, but it must give an error and not "no conversations".
  EXPECT_EQ(describeRooms("{}").error().text(), "conversation list: not a JSON array");
  // A number where a name belongs makes the record unreadable. Only the start of the message is
  // compared, so the JSON reader's own wording stays free.
  EXPECT_EQ(describeRooms(R"([{"name":5}])").error().text().rfind("conversation list: ", 0), 0u);
}

}  // namespace
}  // namespace devserver
