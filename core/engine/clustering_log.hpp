// The clustering log's text and file.
#pragma once

#include <string>

#include "engine/palette_clustering.hpp"

namespace tess {

std::string clustering_log_text(const ClusteringTrace& trace);

// The full path of "tessaline_clustering.log" in the system's temporary folder.
std::string clustering_log_path();

// The log text into its file, then one line on standard error saying where, or
// why it was not written.
void write_clustering_log(const std::string& text);

}  // namespace tess
