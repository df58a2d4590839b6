/* vantrel-example-service: an example D-Bus configuration service for libvantrel.
 *
 * It is what a device's own service looks like from libvantrel's side: it owns a bus name,
 * exposes typed properties (string, int32, uint32, bool, byte string) that announce their changes
 * with PropertiesChanged, serves a dynamic group of numbered instances through the legacy
 * configuration interface (list, get, set, add, remove) and a Sync method, and keeps its values
 * in a key file. vantrel-example.xml maps these to legacy names; the cache service valstashd
 * reaches them on the library's behalf.
 *
 * Changes are kept in memory until Sync (or an orderly stop) writes the file; the file is
 * replaced atomically, so a crash leaves either the old or the new values. A value can also
 * change "on its own", as a sensor-driven setting would: SIGUSR1 (or every --tick seconds)
 * steps Audio.Volume, SIGHUP re-reads the file, and both announce what changed. */
#include <gio/gio.h>
#include <glib-unix.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "unknown"
#endif

#define BUS_NAME "com.trelk.VantrelExample"
/* The four object paths are compared with strcmp in find_property and method_call, so each has to
   stay the same string in the property table, in export_objects and in those lookups. */
#define ROOT_PATH "/com/trelk/VantrelExample"
#define AUDIO_PATH ROOT_PATH "/Audio"
#define NETWORK_PATH ROOT_PATH "/Network"
#define EVENTS_PATH ROOT_PATH "/Events"
#define AUDIO_IFACE BUS_NAME ".Audio"
#define NETWORK_IFACE BUS_NAME ".Network"
#define LEGACY_IFACE "com.trelk.Configuration.Legacy"
/* It ends in a dot so that return_error can append a bare kind: "NotFound" becomes
   "com.trelk.Configuration.Legacy.Error.NotFound" on the wire. */
#define LEGACY_ERROR LEGACY_IFACE ".Error."
#define DEFAULT_STATE "/var/lib/vantrel-example-service/values"
/* An instance number is its index in app.instances, so valid numbers run from 0 to 7. The same
   bound drives the "Event N" groups that are looked for in the values file. */
#define MAX_INSTANCES 8

/* The order of the interfaces matters: export_objects picks them by index, 0 for Audio, 1 for
   Network and 2 for the legacy group. Each property here also needs a row with the same name and
   type in properties[], because find_property answers from that table while GDBus checks types and
   access against this text. */
static const char introspection_xml[] =
    "<node>"
    " <interface name='" AUDIO_IFACE "'>"
    "  <property name='Enabled' type='b' access='readwrite'/>"
    "  <property name='Volume' type='i' access='readwrite'/>"
    "  <property name='SampleRate' type='u' access='readwrite'/>"
    "  <property name='DeviceName' type='s' access='readwrite'/>"
    "  <property name='Label' type='ay' access='readwrite'/>"
    "  <property name='SerialNumber' type='s' access='read'/>"
    " </interface>"
    " <interface name='" NETWORK_IFACE "'>"
    "  <property name='MTU' type='u' access='readwrite'/>"
    "  <property name='HostAlias' type='s' access='readwrite'/>"
    " </interface>"
    " <interface name='" LEGACY_IFACE "'>"
    "  <method name='GetConfigurations'><arg direction='out' type='a(i)'/></method>"
    "  <method name='GetConfigurationEntry'>"
    "   <arg direction='in' type='i'/><arg direction='in' type='s'/>"
    "   <arg direction='out' type='v'/></method>"
    "  <method name='SetConfigurationEntry'>"
    "   <arg direction='in' type='i'/><arg direction='in' type='s'/>"
    "   <arg direction='in' type='v'/></method>"
    "  <method name='AddConfiguration'>"
    "   <arg direction='in' type='i'/><arg direction='out' type='i'/></method>"
    "  <method name='RemoveConfiguration'><arg direction='in' type='i'/></method>"
    "  <method name='Sync'/>"
    " </interface>"
    "</node>";

/* The root object carries only Sync: it persists the static properties. */
static const char sync_only_xml[] =
    "<node><interface name='" LEGACY_IFACE "'><method name='Sync'/></interface></node>";

/* One static property. The key file group is the object's last path component. */
typedef struct {
    /* Path, interface and name together form the key that find_property matches, while group and
       name address the same value in the key file. */
    const char* path;
    const char* iface;
    const char* group;
    const char* name;
    const char* signature;
    const char* initial; /* in GVariant text form */
    /* Holds a reference of its own. main fills it from initial before anything reads it, and
       replace_value drops the old value on each change; the save, announce and get code uses it
       without a NULL check. */
    GVariant* value;
} Property;

/* A new property needs a row here and a line in introspection_xml. The initial text must parse as
   the signature, which is why strings carry inner quotes ('example-device') and the byte string is
   written b'mic-1'. */
static Property properties[] = {
    {AUDIO_PATH, AUDIO_IFACE, "Audio", "Enabled", "b", "true", NULL},
    {AUDIO_PATH, AUDIO_IFACE, "Audio", "Volume", "i", "50", NULL},
    {AUDIO_PATH, AUDIO_IFACE, "Audio", "SampleRate", "u", "48000", NULL},
    {AUDIO_PATH, AUDIO_IFACE, "Audio", "DeviceName", "s", "'Built-in microphone'", NULL},
    {AUDIO_PATH, AUDIO_IFACE, "Audio", "Label", "ay", "b'mic-1'", NULL},
    {AUDIO_PATH, AUDIO_IFACE, "Audio", "SerialNumber", "s", "'EX-0001'", NULL},
    {NETWORK_PATH, NETWORK_IFACE, "Network", "MTU", "u", "1500", NULL},
    {NETWORK_PATH, NETWORK_IFACE, "Network", "HostAlias", "s", "'example-device'", NULL},
};
#define N_PROPERTIES (sizeof properties / sizeof properties[0])

/* The entries every instance of the dynamic group has, with their values in a new instance. */
static const struct {
    /* The position in this table is the index into Instance.entries, and find_entry returns that
       position, so both follow when a row is added or moved. */
    const char* name;
    const char* signature;
    const char* initial;
} entry_kinds[] = {
    {"Name", "s", "''"},
    {"Enabled", "b", "false"},
    {"Delay", "i", "0"},
};
#define N_ENTRIES (sizeof entry_kinds / sizeof entry_kinds[0])

/* A slot of the dynamic group. While used is TRUE every entry holds a value; instance_init and
   instance_clear change the flag and the entries together, so code that has checked used may read
   entries directly. */
typedef struct {
    gboolean used;
    GVariant* entries[N_ENTRIES];
} Instance;

/* The state shared by the D-Bus callbacks, the signal handlers and main, which is why the
   callbacks are registered with NULL user data. As a static object it starts out zeroed: no
   connection, no used instances, nothing dirty. */
static struct {
    char* state_path;
    char* pid_path;
    gboolean verbose;
    GDBusConnection* conn;
    GMainLoop* loop;
    Instance instances[MAX_INSTANCES];
    /* Set by each change made through D-Bus or by change_on_own, and cleared only by a successful
       save. main checks it at the stop to decide whether the file needs writing. */
    gboolean dirty;
    /* The exit code of the process; on_name_lost and a failed final save set it to 1. */
    int status;
} app;

static void say(const char* format, ...) G_GNUC_PRINTF(1, 2);
/* The text is formatted first so that prefix, message and newline go out in one fprintf call. */
static void say(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    char* text = g_strdup_vprintf(format, ap);
    va_end(ap);
    fprintf(stderr, "vantrel-example-service: %s\n", text);
    g_free(text);
}

/* The signature decides how the text is read: "50" becomes an int32 for "i" and a uint32 for "u".
   Text that does not fit the type, or has something left over after the value, gives NULL. The
   caller owns the result. */
static GVariant* parse_value(const char* signature, const char* text)
{
    GVariant* v = g_variant_parse(G_VARIANT_TYPE(signature), text, NULL, NULL, NULL);
    return v ? g_variant_ref_sink(v) : NULL;
}

/* Takes over the caller's reference to value, so a borrowed value needs g_variant_ref first.
   Passing NULL just empties the slot, which is how instance_clear and the shutdown in main release
   values. */
static void replace_value(GVariant** slot, GVariant* value)
{
    if (*slot)
        g_variant_unref(*slot);
    *slot = value;
}

/* The interface has to match as well as the path, so a known property name asked for under another
   interface gives NULL. */
static Property* find_property(const char* path, const char* iface, const char* name)
{
    for (size_t i = 0; i < N_PROPERTIES; ++i) {
        Property* p = &properties[i];
        if (strcmp(p->path, path) == 0 && strcmp(p->iface, iface) == 0 &&
            strcmp(p->name, name) == 0)
            return p;
    }
    return NULL;
}

static int find_entry(const char* name)
{
    for (size_t i = 0; i < N_ENTRIES; ++i)
        if (strcmp(entry_kinds[i].name, name) == 0)
            return (int)i;
    return -1;
}

/* Works on an empty slot and on a used one. On a used slot it puts every entry back to its initial
   value, which load_values relies on when it reads an instance again. */
static void instance_init(Instance* inst)
{
    inst->used = TRUE;
    for (size_t i = 0; i < N_ENTRIES; ++i)
        replace_value(&inst->entries[i],
                      parse_value(entry_kinds[i].signature, entry_kinds[i].initial));
}

/* Also fine on a slot that is already empty, since replace_value skips NULL; load_values and main
   call it without looking at used. */
static void instance_clear(Instance* inst)
{
    inst->used = FALSE;
    for (size_t i = 0; i < N_ENTRIES; ++i)
        replace_value(&inst->entries[i], NULL);
}

/* --- the values file ------------------------------------------------------------------------ */

static gboolean save_values(GError** error)
{
    /* Starts from an empty key file rather than the old one, so the groups of removed instances
       disappear from the file with the next save. */
    GKeyFile* kf = g_key_file_new();
    for (size_t i = 0; i < N_PROPERTIES; ++i) {
        /* FALSE leaves out type annotations; read_key supplies the type again from the tables. The
           printed form quotes strings and escapes line breaks, so a value stays on one line and
           can be stored with the raw g_key_file_set_value. */
        char* text = g_variant_print(properties[i].value, FALSE);
        g_key_file_set_value(kf, properties[i].group, properties[i].name, text);
        g_free(text);
    }
    for (int n = 0; n < MAX_INSTANCES; ++n) {
        /* Only used slots get a group, because load_values takes the mere presence of "Event N" as
           proof that instance N exists. */
        if (!app.instances[n].used)
            continue;
        char group[32];
        snprintf(group, sizeof group, "Event %d", n);
        for (size_t i = 0; i < N_ENTRIES; ++i) {
            char* text = g_variant_print(app.instances[n].entries[i], FALSE);
            g_key_file_set_value(kf, group, entry_kinds[i].name, text);
            g_free(text);
        }
    }
    gsize length = 0;
    char* data = g_key_file_to_data(kf, &length, NULL);
    g_key_file_unref(kf);
    char* dir = g_path_get_dirname(app.state_path);
    /* The result is not looked at: if the directory cannot be made, writing the file below fails
       and that error is the one reported. */
    g_mkdir_with_parents(dir, 0755);
    g_free(dir);
    /* g_file_set_contents writes a temporary file beside it and renames it over the old one. */
    gboolean ok = g_file_set_contents(app.state_path, data, (gssize)length, error);
    g_free(data);
    /* After a failure dirty stays set, so a Sync that could not write is tried again when the
       service stops. */
    if (ok)
        app.dirty = FALSE;
    return ok;
}

/* Reads a value of the given type from the key file; NULL when absent or not of that type. */
static GVariant* read_key(GKeyFile* kf, const char* group, const char* key, const char* signature)
{
    /* The raw value is fetched, not a string with key file escapes undone, to match what
       save_values stored. */
    char* text = g_key_file_get_value(kf, group, key, NULL);
    if (!text)
        return NULL;
    GVariant* v = parse_value(signature, text);
    if (!v)
        say("%s: [%s] %s: '%s' is not of type %s; keeping the current value", app.state_path, group,
            key, text, signature);
    g_free(text);
    return v;
}

/* Declared early because load_values, which comes before the property code, announces changes too. */
static void announce(const Property* p);

/* Loads the file over the current values. With announce_changes, every static property whose
 * value differs is announced. A missing file leaves everything as it is. */
static gboolean load_values(gboolean announce_changes)
{
    GKeyFile* kf = g_key_file_new();
    GError* error = NULL;
    if (!g_key_file_load_from_file(kf, app.state_path, G_KEY_FILE_NONE, &error)) {
        /* A missing file counts as success, so a first start runs on the initial values. Another
           read or parse error returns FALSE, which ends the start in main; on_hup ignores the
           result and the service carries on with the values it has. */
        gboolean missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
        if (!missing)
            say("cannot read %s: %s", app.state_path, error->message);
        g_error_free(error);
        g_key_file_unref(kf);
        return missing;
    }
    for (size_t i = 0; i < N_PROPERTIES; ++i) {
        Property* p = &properties[i];
        GVariant* v = read_key(kf, p->group, p->name, p->signature);
        if (!v)
            continue;
        /* The comparison has to come before replace_value, which may free the old value, and the
           announcement after it, because announce sends whatever p->value holds at that moment. */
        gboolean changed = !g_variant_equal(v, p->value);
        replace_value(&p->value, v);
        if (changed && announce_changes)
            announce(p);
    }
    for (int n = 0; n < MAX_INSTANCES; ++n) {
        char group[32];
        snprintf(group, sizeof group, "Event %d", n);
        /* Once a file has been read, it alone decides which instances exist. With only "Event 2"
           in it, instance 0 made by main is cleared and instance 2 is set up. These changes are
           not announced; PropertiesChanged covers the static properties only. */
        if (!g_key_file_has_group(kf, group)) {
            instance_clear(&app.instances[n]);
            continue;
        }
        /* Resetting first means that a key absent from the group, or of the wrong type, leaves the
           entry at its initial value rather than at what it held before the file was read again. */
        instance_init(&app.instances[n]);
        for (size_t i = 0; i < N_ENTRIES; ++i) {
            GVariant* v = read_key(kf, group, entry_kinds[i].name, entry_kinds[i].signature);
            if (v)
                replace_value(&app.instances[n].entries[i], v);
        }
    }
    g_key_file_unref(kf);
    return TRUE;
}

/* --- properties ----------------------------------------------------------------------------- */

static void announce(const Property* p)
{
    if (!app.conn)
        return;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", p->name, p->value);
    GError* error = NULL;
    /* Emitting takes over the floating tuple, and building the tuple ends the builder, so neither
       is released here. The NULL stands for an empty list of invalidated properties: the new value
       itself travels in the signal, and a listener need not fetch it. */
    if (!g_dbus_connection_emit_signal(
            app.conn, NULL, p->path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
            g_variant_new("(sa{sv}as)", p->iface, &changed, NULL), &error)) {
        say("cannot announce %s: %s", p->name, error->message);
        g_error_free(error);
    }
    if (app.verbose) {
        char* text = g_variant_print(p->value, FALSE);
        say("%s.%s is now %s", p->group, p->name, text);
        g_free(text);
    }
}

static GVariant* get_property(GDBusConnection* conn, const char* sender, const char* path,
                              const char* iface, const char* name, GError** error, gpointer data)
{
    (void)conn, (void)sender, (void)data;
    Property* p = find_property(path, iface, name);
    if (!p) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
        return NULL;
    }
    if (app.verbose)
        say("Get %s.%s", p->group, name);
    /* GDBus releases the value it is handed, so it gets a reference of its own while the table
       keeps the stored one. */
    return g_variant_ref(p->value);
}

/* Order of work: find the property, apply its range, then store, mark dirty and announce. A
   refused value returns before anything is changed, and the error set here becomes the reply to
   the caller. */
static gboolean set_property(GDBusConnection* conn, const char* sender, const char* path,
                             const char* iface, const char* name, GVariant* value, GError** error,
                             gpointer data)
{
    (void)conn, (void)sender, (void)data;
    Property* p = find_property(path, iface, name);
    if (!p) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
        return FALSE;
    }
    /* GDBus has checked the type against the introspection data and refuses writes to the
     * read-only SerialNumber; what is left is the service's own rule for each value. */
    if (strcmp(name, "Volume") == 0) {
        gint32 v = g_variant_get_int32(value);
        if (v < 0 || v > 100) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                        "Volume %d is out of range 0 to 100", v);
            return FALSE;
        }
    } else if (strcmp(name, "MTU") == 0) {
        guint32 v = g_variant_get_uint32(value);
        if (v < 576 || v > 9000) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                        "MTU %u is out of range 576 to 9000", v);
            return FALSE;
        }
    }
    if (app.verbose)
        say("Set %s.%s", p->group, name);
    /* Writing the value that is already there succeeds without a signal and without making the
       file dirty, so repeated writes cause neither bus traffic nor a save at the stop. */
    if (!g_variant_equal(value, p->value)) {
        /* GDBus only lends the value for the length of this call, hence the extra reference before
           replace_value takes it over. */
        replace_value(&p->value, g_variant_ref(value));
        app.dirty = TRUE;
        announce(p);
    }
    return TRUE;
}

/* --- the dynamic group ---------------------------------------------------------------------- */

static void return_error(GDBusMethodInvocation* inv, const char* kind, const char* format, ...)
    G_GNUC_PRINTF(3, 4);
/* Sends the one reply an invocation may have and gives up the invocation, so the caller must
   return without replying again. */
static void return_error(GDBusMethodInvocation* inv, const char* kind, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    char* text = g_strdup_vprintf(format, ap);
    va_end(ap);
    char* name = g_strconcat(LEGACY_ERROR, kind, NULL);
    g_dbus_method_invocation_return_dbus_error(inv, name, text);
    g_free(name);
    g_free(text);
}

/* The value as the entry's type, from what the caller sent: the library sends "s" or "ay" for
 * texts, "i" for integers and "b" for booleans. NULL when it does not convert. */
static GVariant* entry_value(const char* signature, GVariant* v)
{
    /* A value of the right type passes unchanged, with a new reference. Everything below converts
       from text, so an int32 sent for a boolean entry finds text still NULL and ends as NULL. */
    if (g_variant_is_of_type(v, G_VARIANT_TYPE(signature)))
        return g_variant_ref(v);
    const char* text = NULL;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING))
        text = g_variant_get_string(v, NULL);
    else if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTESTRING))
        text = g_variant_get_bytestring(v);
    /* A byte string may hold any bytes, but a D-Bus string must be UTF-8, so other bytes are
       refused here instead of reaching g_variant_new_string. */
    if (strcmp(signature, "s") == 0 && text && g_utf8_validate(text, -1, NULL))
        return g_variant_ref_sink(g_variant_new_string(text));
    if (strcmp(signature, "b") == 0 && text) {
        if (strcmp(text, "true") == 0 || strcmp(text, "1") == 0)
            return g_variant_ref_sink(g_variant_new_boolean(TRUE));
        if (strcmp(text, "false") == 0 || strcmp(text, "0") == 0)
            return g_variant_ref_sink(g_variant_new_boolean(FALSE));
    }
    if (strcmp(signature, "i") == 0 && text) {
        gint64 n = 0;
        /* The whole text must be a decimal number within 32 bits: "12" gives 12, while "12x", an
           empty text and "3000000000" do not convert. The limits make the cast below lossless. */
        if (g_ascii_string_to_signed(text, 10, G_MININT32, G_MAXINT32, &n, NULL))
            return g_variant_ref_sink(g_variant_new_int32((gint32)n));
    }
    return NULL;
}

/* On NULL the error reply has already been sent, so callers just stop. The range is tested before
   the slot is read, since n comes straight from the caller. */
static Instance* existing_instance(GDBusMethodInvocation* inv, gint32 n)
{
    if (n >= 0 && n < MAX_INSTANCES && app.instances[n].used)
        return &app.instances[n];
    return_error(inv, "NotFound", "No instance %d", n);
    return NULL;
}

/* Get and set share the lookup of instance and entry; is_set also tells which parameter tuple to
   unpack. Every path sends exactly one reply. */
static void handle_entry(GDBusMethodInvocation* inv, GVariant* params, gboolean is_set)
{
    gint32 n = 0;
    const char* name = NULL;
    GVariant* value = NULL;
    /* "&s" borrows the name from params, but "v" hands out a new reference, so a set has to
       release value on every way out. */
    if (is_set)
        g_variant_get(params, "(i&sv)", &n, &name, &value);
    else
        g_variant_get(params, "(i&s)", &n, &name);
    Instance* inst = existing_instance(inv, n);
    int e = inst ? find_entry(name) : -1;
    /* Only for an instance that exists: otherwise existing_instance has replied already, and a
       second reply to the same invocation is not allowed. */
    if (inst && e < 0)
        return_error(inv, "NotFound", "No entry %s in instance %d", name, n);
    if (!inst || e < 0) {
        if (value)
            g_variant_unref(value);
        return;
    }
    if (!is_set) {
        if (app.verbose)
            say("GetConfigurationEntry %d %s", n, name);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", inst->entries[e]));
        return;
    }
    GVariant* converted = entry_value(entry_kinds[e].signature, value);
    if (!converted) {
        return_error(inv, "InvalidValue", "A value of type %s does not fit entry %s (type %s)",
                     g_variant_get_type_string(value), name, entry_kinds[e].signature);
    } else {
        if (app.verbose)
            say("SetConfigurationEntry %d %s", n, name);
        /* The entry takes over the reference from entry_value, so converted is not released here.
           Unlike set_property, this marks the values dirty even when the new value equals the old
           one. */
        replace_value(&inst->entries[e], converted);
        app.dirty = TRUE;
        g_dbus_method_invocation_return_value(inv, NULL);
    }
    g_variant_unref(value);
}

static void handle_add(GDBusMethodInvocation* inv, GVariant* params)
{
    gint32 n = 0;
    g_variant_get(params, "(i)", &n);
    /* -1 is let through as the request for any free number. Testing the range here keeps the array
       accesses below within bounds. */
    if (n < -1 || n >= MAX_INSTANCES) {
        return_error(inv, "CannotCreate", "Instance numbers are 0 to %d", MAX_INSTANCES - 1);
        return;
    }
    /* Takes the lowest free number: with 0, 1 and 3 in use, n ends at 2. When all are in use the
       loop leaves n at MAX_INSTANCES, a value the range check has ruled out for an explicit
       request, so the next test can only mean a full table. */
    if (n == -1)
        for (n = 0; n < MAX_INSTANCES && app.instances[n].used; ++n) {
        }
    if (n == MAX_INSTANCES) {
        return_error(inv, "CannotCreate", "All %d instances exist", MAX_INSTANCES);
        return;
    }
    if (app.instances[n].used) {
        return_error(inv, "InstanceExists", "Instance %d exists", n);
        return;
    }
    instance_init(&app.instances[n]);
    app.dirty = TRUE;
    if (app.verbose)
        say("AddConfiguration made instance %d", n);
    /* The number is returned because a caller that passed -1 has no other way to learn which
       instance it was given. */
    g_dbus_method_invocation_return_value(inv, g_variant_new("(i)", n));
}

/* Replies only after the file has been written, so a successful Sync tells the caller that its
   earlier changes are stored. It saves all values, whichever object it was called on. */
static void sync_values(GDBusMethodInvocation* inv)
{
    GError* error = NULL;
    if (app.verbose)
        say("Sync");
    if (!save_values(&error)) {
        say("cannot write %s: %s", app.state_path, error->message);
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed",
                                                   error->message);
        g_error_free(error);
        return;
    }
    g_dbus_method_invocation_return_value(inv, NULL);
}

static void method_call(GDBusConnection* conn, const char* sender, const char* path,
                        const char* iface, const char* method, GVariant* params,
                        GDBusMethodInvocation* inv, gpointer data)
{
    (void)conn, (void)sender, (void)iface, (void)data;
    /* Tested before the path because both the root and the Events object offer Sync; the remaining
       methods belong to Events alone. */
    if (strcmp(method, "Sync") == 0) {
        sync_values(inv);
    } else if (strcmp(path, EVENTS_PATH) != 0) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   method);
    } else if (strcmp(method, "GetConfigurations") == 0) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(i)"));
        for (int n = 0; n < MAX_INSTANCES; ++n)
            if (app.instances[n].used)
                g_variant_builder_add(&b, "(i)", n);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(a(i))", &b));
    } else if (strcmp(method, "GetConfigurationEntry") == 0) {
        handle_entry(inv, params, FALSE);
    } else if (strcmp(method, "SetConfigurationEntry") == 0) {
        handle_entry(inv, params, TRUE);
    } else if (strcmp(method, "AddConfiguration") == 0) {
        handle_add(inv, params);
    } else if (strcmp(method, "RemoveConfiguration") == 0) {
        gint32 n = 0;
        g_variant_get(params, "(i)", &n);
        /* No else branch is needed: for an unknown number existing_instance has sent the error. */
        Instance* inst = existing_instance(inv, n);
        if (inst) {
            instance_clear(inst);
            app.dirty = TRUE;
            if (app.verbose)
                say("RemoveConfiguration removed instance %d", n);
            g_dbus_method_invocation_return_value(inv, NULL);
        }
    } else {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   method);
    }
}

/* --- changes on its own, signals, start and stop ------------------------------------------- */

/* Steps Volume by 10 (100 wraps to 0), as a device adjusting itself would. */
static void change_on_own(void)
{
    Property* p = find_property(AUDIO_PATH, AUDIO_IFACE, "Volume");
    gint32 v = g_variant_get_int32(p->value);
    /* 50 becomes 60, 95 is capped at 100, and 100 goes to 0. The result always differs from the
       old value, so the announcement below needs no comparison. */
    v = v >= 100 ? 0 : (v + 10 > 100 ? 100 : v + 10);
    replace_value(&p->value, g_variant_ref_sink(g_variant_new_int32(v)));
    app.dirty = TRUE;
    announce(p);
    /* Waits until the signal has left the process instead of leaving it in the connection's output
       queue. */
    g_dbus_connection_flush_sync(app.conn, NULL, NULL);
}

/* Serves both SIGUSR1 and the --tick timer; G_SOURCE_CONTINUE keeps either source installed for
   the next time. */
static gboolean on_usr1(gpointer data)
{
    (void)data;
    change_on_own();
    return G_SOURCE_CONTINUE;
}

static gboolean on_hup(gpointer data)
{
    (void)data;
    if (app.verbose)
        say("re-reading %s", app.state_path);
    /* The file wins over changes not yet synced: a Volume set to 70 in memory goes back to 50 if
       the file says 50, and that is announced as a change. */
    load_values(TRUE);
    g_dbus_connection_flush_sync(app.conn, NULL, NULL);
    return G_SOURCE_CONTINUE;
}

/* Only ends the main loop. Saving and cleaning up happen in main after g_main_loop_run returns, so
   they run as ordinary code and not in the middle of a request. */
static gboolean on_stop(gpointer data)
{
    (void)data;
    g_main_loop_quit(app.loop);
    return G_SOURCE_REMOVE;
}

/* Called when the name cannot be had and when it is lost later; conn is NULL if the connection
   itself is gone. Either way main still goes through its normal shutdown, including the save of
   dirty values. */
static void on_name_lost(GDBusConnection* conn, const char* name, gpointer data)
{
    (void)data;
    if (!conn)
        say("cannot connect to the bus");
    else
        say("cannot own %s (taken, or not allowed by the bus policy)", name);
    app.status = 1;
    g_main_loop_quit(app.loop);
}

static void on_name_acquired(GDBusConnection* conn, const char* name, gpointer data)
{
    (void)conn, (void)data;
    if (app.verbose)
        say("serving %s", name);
    /* Written only now, with the objects registered and the name owned, so whoever waits for the
       file can start calling the service when it appears. */
    if (app.pid_path) {
        char pid[32];
        snprintf(pid, sizeof pid, "%ld\n", (long)getpid());
        GError* error = NULL;
        if (!g_file_set_contents(app.pid_path, pid, -1, &error)) {
            say("cannot write %s: %s", app.pid_path, error->message);
            g_error_free(error);
        }
    }
}

/* One vtable serves all four objects, and the handlers tell them apart by path and interface. The
   chain of && stops at the first failure, so error is set at most once. */
static gboolean export_objects(GError** error)
{
    static const GDBusInterfaceVTable vtable = {method_call, get_property, set_property, {0}};
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection_xml, error);
    GDBusNodeInfo* sync_info = info ? g_dbus_node_info_new_for_xml(sync_only_xml, error) : NULL;
    gboolean ok = sync_info &&
                  g_dbus_connection_register_object(app.conn, AUDIO_PATH, info->interfaces[0],
                                                    &vtable, NULL, NULL, error) &&
                  g_dbus_connection_register_object(app.conn, NETWORK_PATH, info->interfaces[1],
                                                    &vtable, NULL, NULL, error) &&
                  g_dbus_connection_register_object(app.conn, EVENTS_PATH, info->interfaces[2],
                                                    &vtable, NULL, NULL, error) &&
                  g_dbus_connection_register_object(app.conn, ROOT_PATH, sync_info->interfaces[0],
                                                    &vtable, NULL, NULL, error);
    if (sync_info)
        g_dbus_node_info_unref(sync_info);
    /* The registrations hold their own references to the interface descriptions, so the parsed
       trees can go, whether or not registering succeeded. */
    if (info)
        g_dbus_node_info_unref(info);
    return ok;
}

static void usage(FILE* out)
{
    fprintf(out,
            "Usage: vantrel-example-service [OPTION]...\n"
            "An example D-Bus configuration service for libvantrel: owns " BUS_NAME ",\n"
            "serves typed properties and a dynamic group, and keeps its values in a file.\n"
            "\n"
            "  -b, --bus=ADDRESS     D-Bus address to use instead of the system bus\n"
            "  -f, --state=FILE      values file (default " DEFAULT_STATE ")\n"
            "  -p, --pid-file=FILE   write the process id to FILE once the name is owned\n"
            "  -t, --tick=SECONDS    change Audio.Volume on its own every SECONDS (default off)\n"
            "  -v, --verbose         report every call on standard error\n"
            "      --version         show the version and exit\n"
            "  -h, --help            show this help and exit\n"
            "\n"
            "Changes are written to the values file on Sync and when the service stops\n"
            "(SIGTERM, SIGINT). SIGUSR1 steps Audio.Volume by 10, as a change the device makes\n"
            "on its own; SIGHUP re-reads the values file. Both announce every changed property\n"
            "with PropertiesChanged.\n");
}

/* Returns only when the service should run: help and version exit with 0, bad usage with 2.
   Strings stored through the entries are allocated and are freed at the end of main. */
static gboolean parse_options(int* argc, char*** argv, char** bus, int* tick)
{
    gboolean version = FALSE, help = FALSE;
    GOptionEntry entries[] = {
        {"bus", 'b', 0, G_OPTION_ARG_STRING, bus, NULL, NULL},
        {"state", 'f', 0, G_OPTION_ARG_FILENAME, &app.state_path, NULL, NULL},
        {"pid-file", 'p', 0, G_OPTION_ARG_FILENAME, &app.pid_path, NULL, NULL},
        {"tick", 't', 0, G_OPTION_ARG_INT, tick, NULL, NULL},
        {"verbose", 'v', 0, G_OPTION_ARG_NONE, &app.verbose, NULL, NULL},
        {"version", 0, 0, G_OPTION_ARG_NONE, &version, NULL, NULL},
        {"help", 'h', 0, G_OPTION_ARG_NONE, &help, NULL, NULL},
        {NULL, 0, 0, 0, NULL, NULL, NULL},
    };
    GOptionContext* ctx = g_option_context_new(NULL);
    /* GLib's own --help is turned off so that the help entry above is used and usage() prints the
       text; that is also why the entries have no descriptions. */
    g_option_context_set_help_enabled(ctx, FALSE);
    g_option_context_add_main_entries(ctx, entries, NULL);
    GError* error = NULL;
    gboolean ok = g_option_context_parse(ctx, argc, argv, &error);
    g_option_context_free(ctx);
    if (!ok) {
        say("%s", error->message);
        g_error_free(error);
        usage(stderr);
        exit(2);
    }
    if (help) {
        usage(stdout);
        exit(0);
    }
    if (version) {
        printf("vantrel-example-service %s\n", VANTREL_VERSION);
        exit(0);
    }
    /* Parsing removes the options it recognises from argv, so anything left after the program name
       is a stray argument. */
    if (*argc > 1) {
        say("unexpected argument '%s'", (*argv)[1]);
        usage(stderr);
        exit(2);
    }
    if (*tick < 0) {
        say("the tick must be 0 (off) or a number of seconds");
        exit(2);
    }
    /* Copied although it is a constant, because main frees state_path wherever it came from. */
    if (!app.state_path)
        app.state_path = g_strdup(DEFAULT_STATE);
    return TRUE;
}

static GDBusConnection* connect_bus(const char* address, GError** error)
{
    if (!address)
        return g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, error);
    /* An explicit address gives a private connection. Without the message bus flag it would be
       treated as a peer link with no bus greeting, and the service could not own a name on it. */
    return g_dbus_connection_new_for_address_sync(
        address,
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
        NULL, NULL, error);
}

int main(int argc, char** argv)
{
    char* bus = NULL;
    int tick = 0;
    parse_options(&argc, &argv, &bus, &tick);

    /* Has to come before load_values, which compares each value from the file with the current one
       and keeps the current one where the file has none. */
    for (size_t i = 0; i < N_PROPERTIES; ++i)
        properties[i].value = parse_value(properties[i].signature, properties[i].initial);
    /* Gives a service without a values file one instance to show; a file that exists replaces this
       choice. */
    instance_init(&app.instances[0]);
    if (!load_values(FALSE))
        return 1;

    GError* error = NULL;
    app.conn = connect_bus(bus, &error);
    if (!app.conn || !export_objects(&error)) {
        say("%s", error ? error->message : "cannot use the bus");
        g_clear_error(&error);
        return 1;
    }
    /* The shared system bus connection would otherwise end the process when the bus goes away, and
       unsaved changes would be lost. With this off, the loss arrives in on_name_lost instead. */
    g_dbus_connection_set_exit_on_close(app.conn, FALSE);
    app.loop = g_main_loop_new(NULL, FALSE);
    /* Requested only after the objects are exported, so a client that sees the name appear finds
       them in place. DO_NOT_QUEUE makes a name that is already taken fail at once instead of
       waiting for its owner to leave. */
    guint owner =
        g_bus_own_name_on_connection(app.conn, BUS_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                     on_name_acquired, on_name_lost, NULL, NULL);
    g_unix_signal_add(SIGTERM, on_stop, NULL);
    g_unix_signal_add(SIGINT, on_stop, NULL);
    g_unix_signal_add(SIGHUP, on_hup, NULL);
    g_unix_signal_add(SIGUSR1, on_usr1, NULL);
    if (tick > 0)
        g_timeout_add_seconds((guint)tick, on_usr1, NULL);
    g_main_loop_run(app.loop);

    g_bus_unown_name(owner);
    /* error is still NULL at this point, since the earlier failures returned. A run without
       changes leaves the file untouched. */
    if (app.dirty && !save_values(&error)) {
        say("cannot write %s: %s", app.state_path, error->message);
        g_clear_error(&error);
        app.status = 1;
    }
    if (app.pid_path)
        unlink(app.pid_path);
    g_dbus_connection_close_sync(app.conn, NULL, NULL);
    g_object_unref(app.conn);
    g_main_loop_unref(app.loop);
    for (size_t i = 0; i < N_PROPERTIES; ++i)
        replace_value(&properties[i].value, NULL);
    for (int n = 0; n < MAX_INSTANCES; ++n)
        instance_clear(&app.instances[n]);
    g_free(app.state_path);
    g_free(app.pid_path);
    g_free(bus);
    return app.status;
}
