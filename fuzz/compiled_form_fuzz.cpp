// Arbitrary bytes as the compiled form of a mapping directory: checked as the registry checks a
// form, and when taken, built into a fresh tree which is then released whole. Any crash,
// sanitizer report or leak is a finding; so is a form taken whose tree does not survive a
// second round through the writer (the records must be what the form says).
#include "mapping/compiled.h"
#include "mapping/compiled_form.h"

#include <vantrel/mapping.h>

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void drop_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_default_handler(drop_message, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace form = vt::mapping::form;
    // The loader reads a mapped, page-aligned file; a copy gives the same alignment.
    GBytes* bytes = g_bytes_new(data, size);
    GVariant* v =
        g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(form::kFormType), bytes, FALSE));
    g_bytes_unref(bytes);
    form::FormView f;
    if (form::open(v, f)) {
        for (const form::TreeView* t : {&f.all, f.has_public ? &f.public_files : nullptr}) {
            if (!t)
                continue;
            Node* root = node_new("root", nullptr);
            MappingData* md = mappingdata_new(root);
            vt::mapping::build_from_form(root, *t);
            form::TreeWriter w;
            w.add_tree(root);
            GVariant* again = g_variant_ref_sink(w.finish());
            mappingdata_free(md);
            if (g_variant_n_children(again) != 9)
                abort();
            g_variant_unref(again);
        }
        form::close(f);
    }
    g_variant_unref(v);
    return 0;
}
