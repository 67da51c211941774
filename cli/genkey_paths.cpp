/*
 * Builds genkey's one-line messages for its two output paths from the platform layer's path
 * reports. It stops the command with exit 1 when a path cannot take a key file. CheckKeyPairPaths
 * gets one report for both paths and fails on the first fault it meets. PathFaultMessage words
 * each kind of fault. Shown adds a link's target to the path as the user gave it whenever the
 * report carries one.
 */
#include "genkey_paths.h"

#include <string>

#include "failure.h"

namespace qarvex::cli {
namespace {

using platform::PathFault;

// The path as given, and where its links lead when they lead elsewhere.
std::string Shown(std::string_view given, const platform::PathReport& report) {
    std::string shown(given);
    // An empty resolved string means the path leads nowhere else, so only a path that resolves
    // elsewhere gets the "(a link to ...)" suffix.
    if (!report.resolved.empty()) {
        shown += " (a link to " + report.resolved + ")";
    }
    return shown;
}

std::string Kind(PathFault fault) {
    switch (fault) {
        case PathFault::Folder:
            return "a folder";
        case PathFault::Device:
            return "a device";
        case PathFault::Fifo:
            return "a FIFO";
        case PathFault::Pipe:
            return "a pipe";
        case PathFault::Socket:
            return "a socket";
        // PathFaultMessage calls this only for the five kinds above; the default answers any other
        // fault.
        default:
            return "not a regular file";
    }
}

}  // namespace

std::string PathFaultMessage(std::string_view given, const platform::PathReport& report) {
    const std::string path(given);
    const std::string shown = Shown(given, report);
    // Computed for every fault, though only NotWritable and System put it in their message.
    const std::string why = platform::SystemErrorText(report.systemError);
    switch (report.fault) {
        case PathFault::None:
            return {};
        case PathFault::Empty:
            return "an empty path names no file";
        case PathFault::EndsInSeparator:
            return shown + " ends in a slash: it names a folder, not a file";
        case PathFault::NamesFolder:
            return shown + " names a folder, not a file";
        case PathFault::Folder:
        case PathFault::Device:
        case PathFault::Fifo:
        case PathFault::Pipe:
        case PathFault::Socket:
            return shown + " is " + Kind(report.fault) + ", not a file";
        case PathFault::NotRegular:
            return shown + " is not a regular file";
        case PathFault::LinkToFolder:
            // LinkToFolder, TooManyLinks, LinkLeadsNowhere and LinkTargetUnknown name the path as
            // given without a target, while the other cases use shown. The report's detail carries
            // the device name, the link limit or the folder.
            return path + " is a link to a folder, not a file";
        case PathFault::DeviceName:
            return shown + " names the Windows device " + report.detail + ", not a file";
        case PathFault::LinkLoop:
            return shown + " leads through a loop of links";
        case PathFault::TooManyLinks:
            return path + " leads through more than " + report.detail + " links in a row";
        case PathFault::LinkToEmpty:
            return shown + " is a link to an empty name";
        case PathFault::LinkNotFollowed:
            return shown + " is a link in a folder that everyone may write, which the system " +
                   "follows only for the link's owner or the folder's";
        case PathFault::LinkLeadsNowhere:
            return path + " is a link that leads nowhere; name the file itself";
        case PathFault::LinkTargetUnknown:
            return "cannot write " + path + ": where its link leads cannot be found";
        case PathFault::FolderMissing:
            return "the folder of " + shown + " does not exist";
        case PathFault::FolderNotFolder:
            return "the folder of " + shown + " is not a folder";
        case PathFault::NotWritable:
            return "cannot write " + shown + ": " + why + " (in folder " + report.detail + ")";
        case PathFault::System:
            return "cannot write " + shown + ": " + why;
    }
    // Reached only for a fault value that the switch does not list.
    return "cannot write " + shown;
}

void CheckKeyPairPaths(std::string_view publicPath, std::string_view privatePath) {
    const std::string one(publicPath);
    const std::string two(privatePath);
    // One call describes both paths, so sameFile is judged from the same resolution as each path's
    // own fault.
    const platform::FilePairReport pair = platform::DescribeFilePair(one.c_str(), two.c_str());
    // The public path's fault is reported before the private path's, and the same-file test runs
    // only when both are free of faults. Fail throws, so at most one message is given.
    if (pair.first.fault != PathFault::None) {
        Fail(PathFaultMessage(publicPath, pair.first));
    }
    if (pair.second.fault != PathFault::None) {
        Fail(PathFaultMessage(privatePath, pair.second));
    }
    if (pair.sameFile) {
        // Both names are shown with their link targets, so the message shows how two different
        // names reach one file.
        Fail(Shown(publicPath, pair.first) + " and " + Shown(privatePath, pair.second) +
             " name the same file");
    }
}

}  // namespace qarvex::cli
