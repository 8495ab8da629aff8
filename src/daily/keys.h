// What --daily keeps in $XDG_CONFIG_HOME/skarvolt/ (or ~/.config/skarvolt/): the keys of
// the names this player claimed, and the player's daily.conf.
#pragma once

#include <string>

// $XDG_CONFIG_HOME/skarvolt, or the default's.
std::string config_folder();

// The keys file: one line a name, "URL KEY NAME", mode 0600, in the folder given. A key
// proves to the server at URL that a run under NAME is this player's: the server hands it
// out with the first run under a new name, and never again.
class KeyStore {
public:
    explicit KeyStore(std::string folder) : folder_(std::move(folder)) {}

    // The key kept for name at url; "" when there is none (or the file cannot be read,
    // which is said in one line).
    std::string key(const std::string& url, const std::string& name) const;
    // Keeps key for name at url, in place of one kept before. False, after one line
    // naming the path, when it cannot be written.
    bool keep(const std::string& url, const std::string& name, const std::string& key) const;

    std::string path() const { return folder_ + "/keys"; }

private:
    std::string folder_;
};

// What daily.conf says: "url=URL" and "name=NAME" lines; blank lines and lines that start
// with '#' say nothing.
struct DailyConfig {
    std::string url;
    std::string name;
};

// Reads folder/daily.conf into *config, whose fields it sets only where the file has
// them. A missing file is no failure. False, after one line naming the path (and the
// line), when it cannot be read or holds a line of another kind.
bool read_daily_config(const std::string& folder, DailyConfig* config);
