#pragma once
// The ".cmd" shim npm writes on Windows for a package's bin, for the tests of its reading.
#include <string>

namespace brelm::test {

// `run`: the script path of its last line, as npm writes it (usually "%dp0%\...").
inline std::string npm_shim(const std::string& run) {
  return "@ECHO off\r\n"
         "GOTO start\r\n"
         ":find_dp0\r\n"
         "SET dp0=%~dp0\r\n"
         "EXIT /b\r\n"
         ":start\r\n"
         "SETLOCAL\r\n"
         "CALL :find_dp0\r\n"
         "\r\n"
         "IF EXIST \"%dp0%\\node.exe\" (\r\n"
         "  SET \"_prog=%dp0%\\node.exe\"\r\n"
         ") ELSE (\r\n"
         "  SET \"_prog=node\"\r\n"
         "  SET PATHEXT=%PATHEXT:;.JS;=;%\r\n"
         ")\r\n"
         "\r\n"
         "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & \"%_prog%\"  \"" +
         run + "\" %*\r\n";
}

}  // namespace brelm::test
