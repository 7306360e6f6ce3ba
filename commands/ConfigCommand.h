#pragma once
// The routines of bvrconfig that its tests drive in-process: the conversion of the -c words,
// the display of one -d result, the conversion of a cluster toolkit file (-t), and the
// master configuration file's rewrite and roll-back.
#include "core/FileReplace.h"

#include <string>
#include <vector>
#include <sys/types.h>

// Joins the words (each followed by one blank) and cuts the text into keyword=value items,
// so that a value may hold blanks. Empty when the text does not convert.
std::vector<std::string> strings_convert(const std::vector<std::string>& words, char separator);

// Prints one "host:keyword=value" result of -d as its message.
void show_config_result(const char* text);

// Takes the "bv-config" and "bv-setup" stanzas of a cluster file into the configuration
// output and the "bv-regions" stanzas into the administration output (both appended to);
// the number of stanzas taken.
int gen_tmp_configs(const char* clusterFile, const char* configOut, const char* adminOut);

namespace brev {
// A pass over the master configuration file: every line goes unchanged into `saved`; a line
// that is neither a comment nor blank and whose lower-case form contains `key` (and not
// `unless`, when given) gets '#' in front in `changed`; `append` ends `changed`.
void commentOut(const std::string& text, const char* key, const char* unless, const std::string& append,
                std::string& saved, std::string& changed);
}  // namespace brev
