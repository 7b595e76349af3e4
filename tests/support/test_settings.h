// Test support: the settings store of this test process, moved once into a private folder (and
// the port override of the environment removed before anything reads it), so that a test can
// write the settings the hub reads afresh on every read.
#pragma once
#include <map>
#include <string>

namespace testsupport {

// The folder that XDG_CONFIG_HOME names for this process from the first call on.
const std::string& TestConfigFolder();
// Replaces settings.json with this text.
void WriteSettingsFile(const std::string& text);
// Replaces settings.json with one AIListenerPort string value per product display name.
void WriteListenerPorts(const std::map<std::string, std::string>& portsByProduct);
// Points the product at a port where nothing listens.
void ClearSettings();

}  // namespace testsupport
