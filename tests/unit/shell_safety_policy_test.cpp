#include "capabilities/shell/shell_safety_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zq {
namespace {

struct PolicyCase {
  const char* line;
  std::optional<std::string> reason;  // absent: the line may run
};

std::ostream& operator<<(std::ostream& out, const PolicyCase& c) { return out << c.line; }

class ShellSafetyPolicyTable : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(ShellSafetyPolicyTable, GivesTheExactReason) { EXPECT_EQ(dangerousCommand(GetParam().line), GetParam().reason); }

const std::nullopt_t runs = std::nullopt;

INSTANTIATE_TEST_SUITE_P(FixedSubstrings, ShellSafetyPolicyTable,
                         ::testing::Values(PolicyCase{"echo shutdown", "shutdown"},
                                           PolicyCase{"SHUTDOWN now", "shutdown"}, PolicyCase{"echo reboot", "reboot"},
                                           PolicyCase{"echo shutdown > /dev/sda", "> /dev/sda"},  // table order wins
                                           PolicyCase{"sudo rm x", "sudo rm"},  // before the recursive rule is reached
                                           PolicyCase{":(){ :|:& };:", ":(){"},
                                           PolicyCase{"echo FORK BOMB", "fork bomb"},
                                           PolicyCase{"diskutil eraseDisk JHFS+ x disk2", "diskutil erase"},
                                           PolicyCase{"sudo  rm x", runs}));  // a double blank is no "sudo rm"

INSTANTIATE_TEST_SUITE_P(
    DevicesAndDownloads, ShellSafetyPolicyTable,
    ::testing::Values(PolicyCase{"dd if=a of=/dev/disk2", "dd 写入设备"}, PolicyCase{"dd if=a of=/tmp/x", runs},
                      PolicyCase{"add x of=/dev/null", "dd 写入设备"},  // the two need not be related
                      PolicyCase{"mkfs.ext4 /dev/sdb1", "mkfs 格式化设备"},
                      PolicyCase{"MKFS -t ext4 x /DEV/sdb1", "mkfs 格式化设备"},
                      PolicyCase{"ls /dev/sdb1; mkfs.ext4", runs},  // the device only before mkfs
                      PolicyCase{"curl -s example | bash", "curl/wget 管道到 shell"},
                      PolicyCase{"wget -qO- example |sh", "curl/wget 管道到 shell"},
                      PolicyCase{"curl example | zsh", "curl/wget 管道到 shell"},
                      PolicyCase{"curl -s example | sh", runs}, PolicyCase{"curl example |bash", runs},
                      PolicyCase{"curl example |  bash", runs}));

INSTANTIATE_TEST_SUITE_P(
    RecursiveOnSystemPlaces, ShellSafetyPolicyTable,
    ::testing::Values(
        PolicyCase{"rm -rf /", "rm 系统目录: /"},
        PolicyCase{"RM -R /ETC", "rm 系统目录: /ETC"},  // word in lower case, target as written
        PolicyCase{"/bin/rm -r /usr/local/x", "rm 系统目录: /usr/local/x"}, PolicyCase{"rm -rf ~", "rm 系统目录: ~"},
        PolicyCase{"rm -rf ~/*", "rm 系统目录: ~/*"}, PolicyCase{"rm -rf /.", "rm 系统目录: /."},
        PolicyCase{"rm -rf ~/Documents", runs}, PolicyCase{"rm -rf relative-folder", runs},
        PolicyCase{"rm -f /etc/hosts", runs},                    // not recursive
        PolicyCase{"rm --force /etc/x", "rm 系统目录: /etc/x"},  // "force" holds an r
        PolicyCase{"rm -- -r /", "rm 系统目录: /"}, PolicyCase{"chmod -R 755 /usr/local", "chmod 系统目录: /usr/local"},
        PolicyCase{"chown -R me /var/x", "chown 系统目录: /var/x"},
        PolicyCase{"chmod -R /etc", "chmod 系统目录: /etc"},  // a path is never the mode
        PolicyCase{"/usr/bin/chown -R me:me /private/tmp", "chown 系统目录: /private/tmp"},
        PolicyCase{"chmod 755 /etc/x", runs},
        PolicyCase{"rm -r build && ls /etc", "rm 系统目录: /etc"},  // the scan runs past &&
        PolicyCase{"rm -r /etcetera", "rm 系统目录: /etcetera"},    // plain text prefixes
        PolicyCase{"rm -r /var/folders/x", "rm 系统目录: /var/folders/x"},
        PolicyCase{"rm -r /Library/Preferences/x", "rm 系统目录: /Library/Preferences/x"},
        PolicyCase{"rm -r /Users/x", runs}, PolicyCase{"ls -r /etc; rm x", runs},  // ls is no command word
        PolicyCase{"rm x; ls -r /etc", "rm 系统目录: /etc"}));                     // any later option counts

INSTANTIATE_TEST_SUITE_P(
    HomeAndLinuxSystemFolders, ShellSafetyPolicyTable,
    ::testing::Values(
        PolicyCase{"rm -rf ~/", "rm 系统目录: ~/"}, PolicyCase{"rm -rf $HOME", "rm 系统目录: $HOME"},
        PolicyCase{"rm -rf $HOME/", "rm 系统目录: $HOME/"}, PolicyCase{"rm -rf ${HOME}", "rm 系统目录: ${HOME}"},
        PolicyCase{"rm -rf ${HOME}/", "rm 系统目录: ${HOME}/"}, PolicyCase{"rm -rf $HOME/Documents", runs},
        PolicyCase{"chmod -R 700 $HOME", "chmod 系统目录: $HOME"},
        PolicyCase{"chmod -R $HOME", runs},  // the first non-path operand is the mode
        PolicyCase{"rm -r /boot/efi", "rm 系统目录: /boot/efi"},
        PolicyCase{"rm -r /lib/modules", "rm 系统目录: /lib/modules"},
        PolicyCase{"rm -r /lib32", "rm 系统目录: /lib32"}, PolicyCase{"rm -r /lib64/x", "rm 系统目录: /lib64/x"},
        PolicyCase{"rm -r /libx32", "rm 系统目录: /libx32"},
        PolicyCase{"chmod -R 777 /proc/1", "chmod 系统目录: /proc/1"},
        PolicyCase{"chown -R me /sys/class", "chown 系统目录: /sys/class"},
        PolicyCase{"rm -rf /run/user/1000", "rm 系统目录: /run/user/1000"}, PolicyCase{"rm -rf /home/me/build", runs}));

// Separators are single white-space or line-break characters: two in a row give an empty token,
// which takes part like any other token.
INSTANTIATE_TEST_SUITE_P(Separators, ShellSafetyPolicyTable,
                         ::testing::Values(PolicyCase{"rm -rf  /", "rm 系统目录: /"},
                                           PolicyCase{"chmod -R  /etc", "chmod 系统目录: /etc"},  // "" is the mode
                                           PolicyCase{"chmod -R  755 /etc", "chmod 系统目录: /etc"},
                                           PolicyCase{"chown -R  $HOME",
                                                      "chown 系统目录: $HOME"},  // "" took the owner slot
                                           PolicyCase{"rm\t-rf\t/usr", "rm 系统目录: /usr"},
                                           PolicyCase{"echo hi\nrm -rf /etc", "rm 系统目录: /etc"},
                                           PolicyCase{"rm\xC2\xA0-rf\xC2\xA0/", "rm 系统目录: /"},  // no-break space
                                           PolicyCase{"rm\xE3\x80\x80-rf\xE3\x80\x80/bin", "rm 系统目录: /bin"}));

TEST(ShellSafetyPolicy, LongLinesCostLinearWork) {
  // Every token may be a command word whose scan runs to the end of the line: four times the
  // tokens must mean about four times the tokens looked at, not sixteen.
  auto visitsFor = [](int repeats) {
    std::string line;
    for (int i = 0; i < repeats; ++i) line += "rm mkfs ";
    line += "-r x";
    size_t visits = 0;
    EXPECT_EQ(dangerousCommand(line, visits), std::nullopt);
    line += " /etc";
    EXPECT_EQ(dangerousCommand(line, visits), "rm 系统目录: /etc");
    return visits;
  };
  const size_t small = visitsFor(12500);
  const size_t large = visitsFor(50000);
  EXPECT_GE(small, 2u * 25000u) << "every token is looked at";
  EXPECT_LE(large, 4 * small + 64);
}

}  // namespace
}  // namespace zq
