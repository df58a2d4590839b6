// The mapped side of a change set: parameters and dynamic groups that the mapping files move to
// D-Bus services behind valstashd. vantreld reaches them as a client of valstashd, through the
// library's registry calls (never through the mapping layer, which would ask vantreld itself for
// an unmapped name). Every call here holds the registry lock for its own length and may wait up
// to the cache client's bound (C) for each request it makes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vtd::mapped {

// What one mapped entry of a change set is about, found in the mapping files.
struct Target {
    enum Kind { None, Property, InstanceParam, Group } kind = None;
    std::string access; // the "accessControl" text of the parameter or of the dynamic group
    bool writeonly = false;
    int instance = -1; // InstanceParam, a delete's Group: the instance number
    std::string group; // InstanceParam, Group: the dynamic group's name ("root.Cam.I")
    std::vector<std::string> writeonly_params; // Group: its write-only parameters
};

// Loads the mapping files (kept loaded, no monitors: the daemon runs no GLib main loop) and
// notes the signature of both mapping directories.
void load();
// Loads the mapping files again when the signature of a mapping directory (each mapping file's
// name and stat fields, whether the directory is there) differs from the one of the last load:
// one scan of both directories, no file read when nothing changed. true when it loaded them.
bool refresh();

// A parameter the mapping files map (Property or InstanceParam), or None.
Target param(const std::string& name);
// A dynamic group ("root.Cam.I", for a create) or one of its instances ("root.Cam.I3", for a
// delete; instance set), or None.
Target group(const std::string& name, bool instance);

// Whether value is one of the parameter's type (and within an integer's bounds); why when not.
bool value_fits(const std::string& name, const std::string& value, std::string* why);

// The current value, read from valstashd.
bool read(const std::string& name, std::string* value, std::string* why);
bool write(const std::string& name, const std::string& value, std::string* why);
// The instance numbers of a dynamic group.
bool instances(const std::string& group, std::vector<int>* out, std::string* why);
// Makes an instance (number -1: the service's choice): *made its number.
bool create(const std::string& group, int number, int* made, std::string* why);
bool remove(const std::string& group, int number, std::string* why);
// Asks valstashd to have every write not yet synced saved by its service (the sync methods the
// mappings name): a service that keeps its values in memory until then loses them when it ends
// abruptly.
bool sync(std::string* why);
// The (full name, value) of each parameter of one instance, write-only ones left out.
bool instance_values(const std::string& group, int number,
                     std::vector<std::pair<std::string, std::string>>* out, std::string* why);

} // namespace vtd::mapped
