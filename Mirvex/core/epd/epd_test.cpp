// The display device: settings file, device lookup, pictures and bitmaps, and the exact
// bytes a pseudo-terminal standing in for the device receives.
#include "core/epd/epd.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "core/qr/qr.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/temp_root.h"
#include "velmor/files.h"

namespace mirvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Copied into each test's data folder as epdFont.ttf, so the machine running these tests needs
// this font installed.
constexpr char kFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A listing entry that counts as a display: USB with vendor 0483 and product 5740. Only the port
// name and the serial number differ between the devices of a test.
SerialPortInfo device(const std::string& name, const std::string& serial) {
  return SerialPortInfo{name, true, 0x0483, 0x5740, serial};
}

// A pseudo-terminal standing in for the device: everything written to it is collected.
class FakeDevice {
 public:
  FakeDevice() {
    char name[256];
    EXPECT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    name_ = name;
    termios raw;
    tcgetattr(slave_, &raw);
    // Raw mode switches off output processing; without it a bitmap byte 0x0A would arrive as 0x0D
    // 0x0A and the byte-for-byte comparisons would fail. The mode belongs to the terminal, not to
    // this descriptor, so it also holds for the one openTerminal opens later by name.
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
    reader_ = std::thread([this] {
      char buf[4096];
      // Ends when read returns 0 or an error, which is how the destructor stops this thread.
      for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        got_.append(buf, size_t(n));
        cv_.notify_all();
      }
    });
  }
  // The order matters: closing the last slave descriptor makes the blocked read fail, the join
  // then returns, and only after that is the master closed, so the thread never reads a closed
  // descriptor. A connection still open on the slave side would keep the join waiting.
  ~FakeDevice() {
    close(slave_);  // the reader sees the end
    reader_.join();
    close(master_);
  }
  const std::string& name() const { return name_; }
  // Waits until `size` bytes have arrived and returns what has.
  std::string received(size_t size) {
    std::unique_lock lock(mu_);
    // After 20 seconds the wait gives up and the call returns what there is, so a short command
    // shows up as a failed comparison and not as a hanging test.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return got_.size() >= size; });
    std::string out;
    // Empties the buffer, so the next call counts from zero. Bytes beyond `size` that are already
    // here are returned too, and an exact comparison catches them.
    out.swap(got_);
    return out;
  }

 private:
  // slave_ is never written to; held open, it keeps the reader alive between commands, each of
  // which opens and closes the terminal by its path.
  int master_ = -1, slave_ = -1;
  std::string name_;
  std::thread reader_;
  // Guards got_, which the reader thread fills and received() takes.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string got_;
};

// Writes to a pseudo-terminal by its path: the serial library opens only real ports, so the
// device tests give the layer this opener.
class TerminalConnection : public SerialConnection {
 public:
  // Takes over the descriptor and closes it when destroyed.
  explicit TerminalConnection(int fd) : fd_(fd) {}
  ~TerminalConnection() override { close(fd_); }
  absl::StatusOr<size_t> write(std::string_view data) override {
    size_t done = 0;
    // One write may take only part of the data, which is likely for a bitmap of 15200 bytes, so
    // the rest is offered again until all of it is gone.
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) return absl::UnavailableError("write failed");
      done += size_t(n);
    }
    return done;
  }

 private:
  int fd_;
};

// Stands in for SerialBackend::open and checks on the way that the layer asks for 115200 baud.
// O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
absl::StatusOr<std::unique_ptr<SerialConnection>> openTerminal(const std::string& port, int baud) {
  EXPECT_EQ(baud, 115200);
  const int fd = open(port.c_str(), O_WRONLY | O_NOCTTY);
  if (fd < 0) return absl::NotFoundError("no such port");
  return std::unique_ptr<SerialConnection>(std::make_unique<TerminalConnection>(fd));
}

// Each test gets a fixture of its own, hence a fresh data folder holding only epdFont.ttf. Several
// Epd objects made in one test share that folder, as successive runs of the program would.
class EpdTest : public ::testing::Test {
 protected:
  EpdTest() {
    dir_ = root_.MakeDir("ProgramData/Velmor/Mirvex");
    root_.WriteFile("ProgramData/Velmor/Mirvex/epdFont.ttf", *velmor::ReadFile(kFont));
  }
  Epd make(std::vector<SerialPortInfo> ports, std::string output = "display") {
    SerialBackend backend;
    backend.list = [ports] { return absl::StatusOr<std::vector<SerialPortInfo>>(ports); };
    backend.open = openTerminal;
    // Returned directly because Epd holds a mutex and can be neither copied nor moved; putting it
    // in a local variable first would not compile.
    return Epd(
        dir_, [output] { return output; }, backend);
  }
  tEpdConfig settings(std::string deviceName, int rotation) {
    return tEpdConfig{std::move(deviceName), rotation, "Přepážka 3", "Městský úřad"};
  }
  velmor::testing::TempRoot root_;
  std::string dir_;
};

TEST_F(EpdTest, SettingsFileCreatedWithRotationOneAndReplacedWhole) {
  Epd epd = make({});
  ASSERT_TRUE(epd.Get().ok());
  EXPECT_EQ(root_.ReadFile("ProgramData/Velmor/Mirvex/epdConfig.json"),
            "{\n  \"device\": \"\",\n  \"rotation\": 1,\n  \"text1\": \"\",\n  \"text2\": \"\"\n}");
  // No device attached: saved, the rotation command fails and is only logged.
  ASSERT_TRUE(epd.Set(settings("ST-BP-77", 2)).ok());
  // A second object starts with default settings, so equality below proves that they went through
  // the file, accented letters included.
  Epd again = make({});
  ASSERT_TRUE(again.Get().ok());
  EXPECT_EQ(again.config(), settings("ST-BP-77", 2));
  root_.WriteFile("ProgramData/Velmor/Mirvex/epdConfig.json", R"({"rotation": "1"})");
  EXPECT_FALSE(again.Get().ok());
}

// Another user of the machine may put a link in place of a file of the shared data folder:
// it is refused, never followed, for reading and for replacing.
TEST_F(EpdTest, LinksInPlaceOfItsFilesAreRefused) {
  // The target is itself a valid settings file: if the link were followed, Get would succeed, and
  // Set would change the content compared below.
  root_.WriteFile("elsewhere", R"({"rotation": 3})");
  const std::string target = root_.Path("elsewhere");
  auto plant = [&](const std::string& name) {
    const std::string file = dir_ + "/" + name;
    // symlink fails when the name exists, as epdFont.ttf does from the fixture, so the old file
    // goes first.
    std::remove(file.c_str());
    return symlink(target.c_str(), file.c_str()) == 0;
  };
  Epd epd = make({});
  ASSERT_TRUE(plant("epdConfig.json"));
  EXPECT_THAT(epd.Get().message(), HasSubstr("epdConfig.json: is a symbolic link"));
  EXPECT_THAT(epd.Set(settings("", 2)).message(), HasSubstr("epdConfig.json: is a symbolic link"));
  EXPECT_EQ(root_.ReadFile("elsewhere"), R"({"rotation": 3})");
  ASSERT_TRUE(plant("epdFont.ttf"));
  EXPECT_THAT(
      epd.epdComposeQR("x", *velmor::Time::Parse("2025-03-01T14:05:00+01:00")).status().message(),
      HasSubstr("epdFont.ttf: is a symbolic link"));
}

TEST(EpdConfigJson, KeysInOrderAndEachTakenWhenPresent) {
  const tEpdConfig full{"ST-BP-9", 3, "Přepážka 1", "Úřad"};
  EXPECT_EQ(velmor::JsonCompact(epdConfigToJson(full)),
            R"({"device":"ST-BP-9","rotation":3,"text1":"Přepážka 1","text2":"Úřad"})");
  // `error` is a part of the expected message, here the key at fault. Keys left out keep the
  // struct's defaults, so {"rotation": 2} gives empty texts, and a document without "rotation"
  // gives 0, not the 1 of a newly made file. Unknown keys are ignored.
  struct Case {
    std::string json;
    tEpdConfig want;
    std::string error;  // empty: read
  } cases[] = {
      {velmor::JsonCompact(epdConfigToJson(full)), full, ""},
      {R"({"rotation": 2})", {"", 2, "", ""}, ""},
      {R"({"device": "ST-BP-1", "extra": true})", {"ST-BP-1", 0, "", ""}, ""},
      {R"({"rotation": "1"})", {}, "rotation"},
      {R"({"text1": 5})", {}, "text1"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<tEpdConfig> got = epdConfigFromJson(velmor::OrderedJson::parse(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.json << ": " << got.status();
      EXPECT_EQ(*got, c.want) << c.json;
    } else {
      ASSERT_FALSE(got.ok()) << c.json;
      EXPECT_THAT(std::string(got.status().message()), ::testing::HasSubstr(c.error)) << c.json;
    }
  }
}

TEST_F(EpdTest, DeviceNamesAndLookup) {
  // The second port has the serial number A1 as well but another product, so a lookup going by the
  // serial number alone would return /dev/ttyACM0 for "ST-BP-A1".
  const std::vector<SerialPortInfo> ports = {
      {"/dev/ttyS0", false, 0, 0, ""},
      {"/dev/ttyACM0", true, 0x0483, 0x5741, "A1"},  // another product
      device("/dev/ttyACM1", "A1"),
      device("/dev/ttyACM2", "B-2"),
      device("/dev/ttyACM3", "C3"),
  };
  Epd epd = make(ports);
  // "ST-BP-B-2" is listed although the lookup below refuses that name.
  EXPECT_THAT(*epd.epdListDevices(), ElementsAre("ST-BP-A1", "ST-BP-B-2", "ST-BP-C3"));
  struct Case {
    const char* name;
    const char* port;   // found, or
    const char* error;  // the error
  } cases[] = {
      {"ST-BP-C3", "/dev/ttyACM3", nullptr},
      {"ST-BP-A1", "/dev/ttyACM1", nullptr},
      {"ST-BP-B-2", nullptr, "invalid device"},  // a "-" in the serial number
      {"", nullptr, "invalid device"},
      {"XX-BP-A1", nullptr, "invalid device"},
      {"ST-BP-Z9", nullptr, "EPD device not found, please check available devices"},
  };
  for (const Case& tc : cases) {
    // Succeeds for the unusable names too: the settings are stored first, and the failed rotation
    // command is only logged.
    ASSERT_TRUE(epd.Set(settings(tc.name, 1)).ok());
    absl::StatusOr<tEPD> found = epd.NewEPD();
    if (tc.port != nullptr) {
      ASSERT_TRUE(found.ok()) << tc.name;
      EXPECT_EQ(found->SerialPort, tc.port);
      EXPECT_EQ(found->BaudRate, 115200);
    } else {
      EXPECT_EQ(found.status().message(), tc.error) << tc.name;
      EXPECT_EQ(epd.epdControl("setImage", "", "").message(), std::string("NewEPD: ") + tc.error);
    }
  }
}

TEST_F(EpdTest, BitmapsThresholdAndPadding) {
  Epd epd = make({});
  // Rows are whole bytes: 300 pixels need 38 bytes, times 400 rows is 15200; 400 pixels need 50,
  // times 300 rows is 15000. Rotation 7 is out of range and counts as portrait.
  struct Case {
    int rotation;
    size_t size;
    int stride;
  } cases[] = {{1, 15200, 38}, {3, 15200, 38}, {7, 15200, 38}, {0, 15000, 50}, {2, 15000, 50}};
  for (const Case& tc : cases) {
    ASSERT_TRUE(epd.Set(settings("", tc.rotation)).ok());
    // Left half grey 128, right half 129: black, then white; padding bits stay 0.
    GreyImage pic(epdWidth(tc.rotation), epdHeight(tc.rotation), 129);
    for (int y = 0; y < pic.height; ++y) {
      for (int x = 0; x < pic.width / 2; ++x) pic.at(x, y) = 128;
    }
    // The picture already has the target size, so scaling cannot blend 128 and 129 at the border
    // between the halves.
    absl::StatusOr<std::string> bitmap = epd.epdConvertImageTo1Bit(*pngEncode(pic));
    ASSERT_TRUE(bitmap.ok());
    ASSERT_EQ(bitmap->size(), tc.size) << tc.rotation;
    std::string row(size_t(tc.stride), '\0');
    // The leftmost pixel is the highest bit. At width 300 the 150 black pixels make 18 bytes of
    // 0xFF and then 0xFC for the remaining six; at width 400 the 200 make exactly 25 bytes.
    for (int x = 0; x < pic.width / 2; ++x) row[x / 8] |= char(0x80 >> (x % 8));
    for (int y = 0; y < pic.height; ++y) {
      ASSERT_EQ(bitmap->substr(size_t(y) * tc.stride, tc.stride), row) << y;
    }
  }
  // Width 300, all black: 37 full bytes and 0xF0 at the end of each row.
  ASSERT_TRUE(epd.Set(settings("", 1)).ok());
  const std::string black = *epd.epdConvertImageTo1Bit(*pngEncode(GreyImage(10, 10, 0)));
  EXPECT_EQ(black.substr(0, 38), std::string(37, '\xFF') + '\xF0');
  // The last row starts at byte 38 * 399 = 15162, so the rest of the bitmap is exactly its 38
  // bytes.
  EXPECT_EQ(black.substr(38 * 399), std::string(37, '\xFF') + '\xF0');
  EXPECT_FALSE(epd.epdConvertImageTo1Bit("not a png").ok());
}

TEST_F(EpdTest, ComposedPictureQRAtTopLeftTextBelowOnlyInPortrait) {
  const velmor::Time validTo = *velmor::Time::Parse("2025-03-01T14:05:00+01:00");
  Epd epd = make({});
  for (int rotation : {1, 0}) {
    ASSERT_TRUE(epd.Set(settings("", rotation)).ok());
    absl::StatusOr<std::string> png = epd.epdComposeQR("https://edoklady.example/c/1", validTo);
    ASSERT_TRUE(png.ok()) << png.status();
    const RgbaImage pic = *pngDecode(*png);
    ASSERT_EQ(pic.width, epdWidth(rotation));
    ASSERT_EQ(pic.height, epdHeight(rotation));
    // Four bytes per pixel; the first channel is enough, as the picture is grey.
    auto grey = [&](int x, int y) { return pic.pixels[(size_t(y) * pic.width + x) * 4]; };
    int darkBelow = 0, darkRight = 0, darkQR = 0;
    for (int y = 0; y < pic.height; ++y) {
      for (int x = 0; x < pic.width; ++x) {
        // The same threshold as the bitmap's: what counts as dark here is what the display would
        // show black.
        if (grey(x, y) > 128) continue;
        if (y >= 300)
          ++darkBelow;
        else if (x >= 300)
          ++darkRight;
        else
          ++darkQR;
      }
    }
    EXPECT_GT(darkQR, 10000) << rotation;
    EXPECT_EQ(darkRight, 0) << rotation;
    EXPECT_EQ(darkBelow > 0, rotation == 1) << "text lines only in portrait";
    EXPECT_EQ(grey(0, 0), 255) << "the quiet zone is white";
  }
  // The loop left rotation 0 stored, so this shows that the font is required even in landscape,
  // where no text lines are drawn.
  std::remove((dir_ + "/epdFont.ttf").c_str());
  EXPECT_FALSE(epd.epdComposeQR("x", validTo).ok());
}

TEST_F(EpdTest, PseudoTerminalReceivesExactlyTheCommands) {
  FakeDevice dev;
  // The display of another serial number comes first, so taking simply the first one found would
  // fail.
  Epd epd = make({device("/dev/ttyACM9", "OTHER"), device(dev.name(), "0042")});
  ASSERT_TRUE(epd.Set(settings("ST-BP-0042", 1)).ok());
  EXPECT_EQ(dev.received(13), "setRotation,1") << "saving turns the device at once";

  const std::string validTo = "2025-03-01T14:05:00+01:00";
  absl::Status shown = epd.epdControl("setQR", "https://edoklady.example/c/1", validTo);
  ASSERT_TRUE(shown.ok()) << shown;
  // Built from the public steps with the same text, validity and rotation: 9 bytes of "setImage,"
  // and 15200 of bitmap. The device gets them in two writes but sees one stream.
  const std::string expected =
      "setImage," + *epd.epdConvertImageTo1Bit(*epd.epdComposeQR("https://edoklady.example/c/1",
                                                                 *velmor::Time::Parse(validTo)));
  EXPECT_EQ(expected.size(), 9u + 15200u);
  EXPECT_EQ(dev.received(expected.size()), expected);

  // No default picture exists yet. Had the failed command sent anything, those bytes would stand
  // before the next expected ones.
  EXPECT_EQ(epd.epdControl("setImage", "", "").message().substr(0, 16), "epdDefault.png: ");
  root_.WriteFile("ProgramData/Velmor/Mirvex/epdDefault.png", *pngEncode(GreyImage(40, 30, 0)));
  ASSERT_TRUE(epd.epdControl("setImage", "", "").ok());
  std::string allBlack;  // 400 rows of 300 black pixels and 4 padding bits
  for (int y = 0; y < 400; ++y) allBlack += std::string(37, '\xFF') + '\xF0';
  EXPECT_EQ(dev.received(9 + 15200), "setImage," + allBlack);
  EXPECT_EQ(epd.epdControl("spin", "", "").message(), "invalid action");
  // The validity has to be RFC 3339; the day.month.year form printed on the picture is not
  // accepted as input.
  EXPECT_EQ(epd.epdControl("setQR", "x", "01.03.2025").ok(), false);

  Epd screen = make({device(dev.name(), "0042")}, "screen");
  ASSERT_TRUE(screen.Set(settings("ST-BP-0042", 1)).ok());
  EXPECT_TRUE(screen.epdControl("setImage", "", "").ok()) << "not the display output: nothing";
}

TEST(SerialBackend, RealPortsListAndAMissingPortFailsToOpen) {
  const SerialBackend real = libserialportBackend();
  // A machine without serial ports passes as well: an empty listing is not an error.
  EXPECT_TRUE(real.list().ok());
  FakeDevice pty;  // not a serial port the library accepts
  for (const std::string& port : {std::string("/dev/ttyACM-none"), pty.name()}) {
    absl::StatusOr<std::unique_ptr<SerialConnection>> conn = real.open(port, 115200);
    EXPECT_FALSE(conn.ok()) << port;
  }
}

}  // namespace
}  // namespace mirvex
