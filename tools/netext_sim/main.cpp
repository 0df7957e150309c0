// netext-sim: the control of the simulated system, for tests, demos and the desktop
// application's own test suite. It prints one JSON line; a bad call exits 2, a failure 1.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "command.h"
#include "platform/sim/state/state_errors.h"
#include "platform/write_all.h"

namespace {

using netext_sim::Arguments;
using netext_sim::BadCall;
using netext_sim::Failure;
namespace json = netext_sim::json;

// One line of help: `call` is the syntax after the program name, `effect` the text indented below
// it. Neither takes part in parsing, so a change to a command's arguments has to be repeated here
// by hand.
struct Form {
    std::string call;
    std::string effect;
};

struct Command {
    const char* name;
    json::Value (*run)(Arguments);
    std::vector<Form> forms;
    // Prints its answer itself, before it is done: what it returns is not printed.
    bool printsItself = false;
};

// Both dispatch and help read this table, and help lists the commands in this order. The help and
// --version words are not in it; run handles them before it searches here.
const std::vector<Command> commands = {
    {"reset",
     netext_sim::reset,
     {{"reset", "stop every provider the system started and remove all of its state under the root, nothing else"}}},
    {"make-bundle",
     netext_sim::makeBundle,
     {{"make-bundle DIR", std::string("create DIR/") + build_settings::displayName +
                              ".app (DIR missing or empty) with the bridge, the extension and the profile"}}},
    {"profiles",
     netext_sim::profiles,
     {{"profiles", "print the saved configurations"},
      {"profiles set", "replace them with the JSON array on standard input"}}},
    {"fault",
     netext_sim::fault,
     {{"fault", "print the armed faults"},
      {"fault OP DOMAIN CODE DESCRIPTION [--after N] [--times N]",
       "OP fails with that error after N successful calls, N times or until cleared"},
      {"fault start-tunnel|send-provider-message refuse [--after N] [--times N]",
       "the call is refused with no error given, as above"},
      {"fault clear [OP]", "drop one fault, or all"}}},
    {"tunnel",
     netext_sim::tunnel,
     {{"tunnel [--profile ID]", "print the connection's status, start and stop counts and last start options"},
      {"tunnel [--profile ID] script N [N ...]", "the next status reads return these values, the last repeating"},
      {"tunnel [--profile ID] live", "drop the script"},
      {"tunnel [--profile ID] disconnect-error DOMAIN CODE DESCRIPTION", "set the last disconnect error"},
      {"tunnel [--profile ID] disconnect-error none", "clear it"}}},
    {"extension",
     netext_sim::extension,
     {{"extension", "print the activated extensions, the pending request and the policy"},
      {"extension policy complete|approval|reboot", "how the next activation requests are decided"},
      {"extension policy fail DOMAIN CODE DESCRIPTION", "the next activation requests fail with that error"},
      {"extension approve|deny", "decide the pending request"}}},
    {"container",
     netext_sim::container,
     {{"container", "print the app group container's path and whether it exists"},
      {"container create|remove", "create or remove it"}}},
    {"provider",
     netext_sim::provider,
     {{"provider", "print whether the provider runs, its pid and the messages it was sent"},
      {"provider reply live|none|silent", "messages answered by the provider, with no data, or never"},
      {"provider reply FILE", "messages answered with the bytes FILE holds now"},
      {"provider fail-start TEXT|none", "the provider's next start fails with TEXT"},
      {"provider connect-delay MS", "the provider's next starts connect after MS milliseconds (default 300)"},
      {"provider status-file FILE|none",
       "write the provider's status file in the container with the bytes FILE holds now, or remove it"},
      {"provider crash|hang|resume", "SIGKILL, SIGSTOP or SIGCONT the provider the system recorded"}}},
    {"hold",
     netext_sim::hold,
     {{"hold store|install SECONDS",
       "take the state's lock or the install lock, print {\"held\", \"lock\", \"seconds\"}, hold it that long, "
       "then exit"}},
     true},
};

// Matches the exact name and returns a pointer into the table, valid as long as the program runs,
// or null for an unknown word.
const Command* find(std::string_view name)
{
    for (const auto& command : commands)
        if (name == command.name) return &command;
    return nullptr;
}

// Every form of the command, or of all commands, each with its effect below it.
std::string usage(const Command* only)
{
    std::string text = "usage:\n";
    for (const auto& command : commands) {
        // Compared by address, so `only` must come from find; a copy of an entry would match
        // nothing.
        if (only && only != &command) continue;
        for (const auto& form : command.forms) text += "  netext-sim " + form.call + "\n      " + form.effect + "\n";
    }
    if (!only) {
        text += "  netext-sim help [COMMAND] | --help\n      print this, or the forms of one command\n";
        text += "  netext-sim --version\n      print {\"version\": TEXT}\n";
        text +=
            "Every command acts on the root $NETEXT_SIM_ROOT, else ${XDG_STATE_HOME:-$HOME/.local/state}/netext-sim.\n";
    }
    return text;
}

// Writes to standard error and hands `status` back, so a caller can report and return in one
// statement. With usage asked for, a null command prints the forms of all commands; without it,
// `command` has no effect.
int complain(const std::string& message, int status, const Command* command = nullptr, bool withUsage = false)
{
    std::string text = "netext-sim: " + message + "\n";
    if (withUsage) text += usage(command);
    platform::io::writeAll(STDERR_FILENO, text);
    return status;
}

void print(const std::string& text)
{
    // errno is read straight after the failed write, before another call can change it.
    if (!platform::io::writeAll(STDOUT_FILENO, text))
        throw Failure{std::string("cannot write the output: ") + std::strerror(errno)};
}

// For help and --version, which print outside run's try block: a failed write becomes exit 1 here
// instead of reaching main as an unexpected failure.
int answer(const std::string& text)
{
    try {
        print(text);
        return 0;
    } catch (const Failure& problem) {
        return complain(problem.message, 1);
    }
}

// Takes the words without the program name and returns the exit status: 0 once the answer is
// written, 2 for a bad call, 1 for a failure.
int run(const std::vector<std::string>& words)
{
    if (words.empty()) return complain("a command is needed", 2, nullptr, true);
    const std::string& word = words[0];
    if (word == "help" || word == "--help") {
        if (words.size() == 1) return answer(usage(nullptr));
        // Too many words and an unknown name both leave this null and share one complaint: `help
        // fault` prints that command's forms, `help fault clear` exits 2.
        const Command* about = words.size() == 2 ? find(words[1]) : nullptr;
        if (!about) return complain("help needs nothing or one command", 2, nullptr, true);
        return answer(usage(about));
    }
    if (word == "--version") {
        if (words.size() != 1) return complain("--version takes no arguments", 2, nullptr, true);
        return answer(json::write(json::Value{{"version", NETEXT_SIM_VERSION}}) + "\n");
    }
    const Command* command = find(word);
    // The word is still raw bytes here, so it is decoded before it goes into a message.
    if (!command) return complain("unknown command: " + netext_sim::shown(word), 2, nullptr, true);
    try {
        // The command word is dropped: `fault clear OP` reaches fault as `clear OP`, with `clear`
        // at index 0. Printing stays inside the try, so an answer that cannot be written ends as a
        // Failure too.
        json::Value value = command->run(Arguments(std::vector<std::string>(words.begin() + 1, words.end())));
        if (!command->printsItself) netext_sim::printLine(value);
        return 0;
    } catch (const BadCall& problem) {
        // Only a bad call shows usage, and just the forms of the command that was called.
        return complain(problem.message, 2, command, true);
    } catch (const Failure& problem) {
        return complain(problem.message, 1);
    } catch (const std::exception& problem) {
        // A bad_alloc thrown inside a command also lands here; main's own handler sees those from
        // outside this try, such as while the words are copied.
        return complain(netext_sim::shown(problem.what()), 1);
    } catch (const platform::SystemError& problem) {
        // inTransaction and inReading throw this type for failures of the state.
        return complain(sim::stateFailureReason(problem), 1);
    }
}

}  // namespace

// Lets commands in other files reach print, which is local to this one. The Failure it may throw
// passes through the command to run's handler.
void netext_sim::printLine(const json::Value& value) { print(json::write(value) + "\n"); }

int main(int argc, char** argv)
{
    // A reader that went away is an output that cannot be written: exit 1, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        // With argc 0 there is no program name to skip; starting at argv + 1 would then put the
        // start of the range past its end.
        return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    } catch (const std::bad_alloc&) {
        return complain("out of memory", 1);
    } catch (...) {
        // An exception leaving main would abort the process; this keeps the promised exit status
        // of 1.
        return complain("unexpected failure", 1);
    }
}
