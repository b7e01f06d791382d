#pragma once
// JSON text of a byte string: quoted, with '"' and '\' escaped and every
// byte below 0x20 or from 0x7F up written as \u00XX.
#include <string>

std::string json_string(const std::string& s);
