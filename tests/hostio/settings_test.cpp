// The machine's settings from the process environment: a person's defaults, every variable
// read, and a bad value refused in one line that names the variable.
#include "hostio/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace tavrel::hostio {
namespace {

// A variable that settings_from_environment() reads but this list lacks would keep its value from
// the shell or an earlier test, and could upset the defaults checked below.
const char* const VARIABLES[] = {"TAVREL_AUDIO",    "TAVREL_SPEED",   "TAVREL_QUIT_AFTER",
                                 "TAVREL_GUS_PORT", "TAVREL_GUS_RAM", "TAVREL_MEMORY"};

// The environment belongs to the whole process, so what one test sets is still there for the next;
// clearing before each test makes the order of tests irrelevant.
class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : VARIABLES) unsetenv(name);
  }
};

TEST_F(SettingsTest, WithoutVariablesAPersonGetsTheDeviceInRealTime) {
  setenv("TAVREL_TEST_ENTRY", "here", 1);
  Settings settings;
  std::string error;
  ASSERT_TRUE(settings_from_environment(settings, error)) << error;
  EXPECT_EQ(settings.audio, "device");
  EXPECT_EQ(settings.machine.speed, machine::Speed::realtime);
  // Below zero means no time was given: the variable itself cannot produce this, since -1 is
  // refused.
  EXPECT_LT(settings.machine.quit_after_seconds, 0);
  EXPECT_TRUE(settings.machine.gus_fitted);
  EXPECT_EQ(settings.machine.gus_port, 0x220);
  EXPECT_EQ(settings.machine.gus_ram_kb, 1024u);
  EXPECT_EQ(settings.machine.memory_kb, 640u);
  // The DOS environment is the process's own.
  const auto& entries = settings.machine.environment;
  // The entry is searched for as a whole NAME=value string, since the rest of the environment
  // differs from host to host.
  EXPECT_NE(std::find(entries.begin(), entries.end(), "TAVREL_TEST_ENTRY=here"), entries.end());
}

TEST_F(SettingsTest, EveryVariableIsRead) {
  setenv("TAVREL_AUDIO", "/tmp/out.flac", 1);
  setenv("TAVREL_SPEED", "max", 1);
  setenv("TAVREL_QUIT_AFTER", "2.5", 1);
  setenv("TAVREL_GUS_PORT", "240", 1);
  setenv("TAVREL_GUS_RAM", "512", 1);
  setenv("TAVREL_MEMORY", "4096", 1);
  Settings settings;
  std::string error;
  ASSERT_TRUE(settings_from_environment(settings, error)) << error;
  EXPECT_EQ(settings.audio, "/tmp/out.flac");
  EXPECT_EQ(settings.machine.speed, machine::Speed::max);
  EXPECT_EQ(settings.machine.quit_after_seconds, 2.5);
  // The port is read as hexadecimal without a prefix: "240" gives 0x240, which is 576.
  EXPECT_EQ(settings.machine.gus_port, 0x240);
  EXPECT_EQ(settings.machine.gus_ram_kb, 512u);
  EXPECT_EQ(settings.machine.memory_kb, 4096u);
  // The same Settings is filled again, so "none" has to clear the gus_fitted left true by the
  // first call.
  setenv("TAVREL_GUS_PORT", "none", 1);
  ASSERT_TRUE(settings_from_environment(settings, error)) << error;
  EXPECT_FALSE(settings.machine.gus_fitted);
}

TEST_F(SettingsTest, ABadValueIsOneLineNamingTheVariable) {
  // "22G" begins with valid hexadecimal digits and "-220" is a number strtoul would take, so a
  // port must be checked beyond a plain conversion.
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"TAVREL_AUDIO", "out.mp3"},   {"TAVREL_SPEED", "fast"},   {"TAVREL_QUIT_AFTER", "-1"},
      {"TAVREL_QUIT_AFTER", "soon"}, {"TAVREL_GUS_PORT", "22G"}, {"TAVREL_GUS_PORT", "-220"},
      {"TAVREL_GUS_RAM", "300"},     {"TAVREL_GUS_RAM", "2048"}, {"TAVREL_MEMORY", "63"},
      {"TAVREL_MEMORY", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // Without this the bad TAVREL_AUDIO of the first case would still be set in the second, and
    // the error could name the wrong variable.
    SetUp();
    setenv(c.name, c.value, 1);
    Settings settings;
    std::string error;
    EXPECT_FALSE(settings_from_environment(settings, error));
    // rfind() from position 0 can match only at the start, so the line must open with the name.
    EXPECT_EQ(error.rfind(c.name, 0), 0u) << error;
    EXPECT_NE(error.find(c.value), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace tavrel::hostio
