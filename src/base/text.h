// text: small helpers for file names and the pieces of text that messages
// show. printable keeps a file name or a piece of input on one line of a
// message; folderOf gives the folder a file name lies in; fileIdentity tells
// whether two names are the same file. Every layer above uses them: the
// signal reader, the result files, the run limits, the command line,
// velmor-separate and the Python module.
#ifndef VELMOR_TEXT_H
#define VELMOR_TEXT_H

#include <string>

// text with every control or non-ASCII byte written as \xNN, so that a file
// name or a piece of input stays on one line of a message.
std::string printable(const std::string& text);

// The folder a file name lies in: "." for a bare name, "/" for one at the root.
std::string folderOf(const std::string& path);

// The identity of a file name: its device and inode where it exists, else
// its folder's real path and its own name. Two names with the same identity
// are the same file.
std::string fileIdentity(const std::string& path);

#endif  // VELMOR_TEXT_H
