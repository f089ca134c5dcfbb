// The dialogs' services: a yes/no question and the desktop's file choosers.
#include "shell/services.hpp"

#include <array>
#include <filesystem>

#include "shell/gobject_ptr.hpp"

namespace velmora::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Returns as soon as the dialog is shown; the answer comes later from the "response" handler. No
// nested main loop runs, so other events are still handled while the question is open.
void confirm(Shell::Impl& s, const json& args, Responder done) {
  // The title is passed as an argument of "%s" rather than as the format, so a "%" in the page's
  // text is shown literally instead of being read as a conversion.
  GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(s.window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", str_arg(args, "title").c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", str_arg(args, "message").c_str());
  gtk_dialog_add_button(GTK_DIALOG(d), str_arg(args, "cancelLabel", "Cancel").c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(d), str_arg(args, "okLabel", "OK").c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  // A signal carries only a raw pointer, so the Responder moves to the heap and the handler's
  // unique_ptr frees it after the single answer. Only the OK button answers true: Cancel, or
  // closing the dialog with Escape, arrives as another response code and answers false.
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
                     std::unique_ptr<Responder> done(static_cast<Responder*>(data));
                     (*done)(ordered_json(response == GTK_RESPONSE_OK));
                     // Destroying the dialog also drops its signal connection, so the freed
                     // Responder cannot be reached a second time.
                     gtk_widget_destroy(GTK_WIDGET(dlg));
                   }),
                   new Responder(std::move(done)));
  gtk_widget_show(d);
}

// Anything but an array adds no filters, and malformed entries or extensions are skipped one by
// one, so the rest of the list still counts.
void add_filters(GtkFileChooser* chooser, const json& filters) {
  if (!filters.is_array()) return;
  for (const auto& f : filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();  // floating: the chooser takes it
    gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
    if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array()) {
      for (const auto& e : *ex) {
        if (!e.is_string()) continue;
        std::string ext = e.get<std::string>();
        if (ext == "*") {
          gtk_file_filter_add_pattern(filter, "*");
          continue;
        }
        // GTK 3 matches glob patterns with regard to case, so both forms are added: "Pdf" gives
        // "*.pdf" and "*.PDF".
        GCharPtr lower(g_ascii_strdown(ext.c_str(), -1));
        GCharPtr upper(g_ascii_strup(ext.c_str(), -1));
        gtk_file_filter_add_pattern(filter, (std::string("*.") + lower.get()).c_str());
        gtk_file_filter_add_pattern(filter, (std::string("*.") + upper.get()).c_str());
        // The MIME type lets the chooser list a torrent by its detected type even when its name
        // fits neither pattern.
        if (std::string_view(lower.get()) == "torrent") gtk_file_filter_add_mime_type(filter, "application/x-bittorrent");
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// What the response handler needs once file_chooser() has returned; allocated there and freed in
// chooser_response().
struct ChooserCtx {
  Responder done;
  bool multiple;
};

// Answers null when cancelled. On accept, `multiple` decides the shape: an array even for one
// file, otherwise the bare first path. If no chosen file has a local path, the array is empty and
// the single form stays null.
void chooser_response(GtkNativeDialog* d, gint response, gpointer data) {
  std::unique_ptr<ChooserCtx> c(static_cast<ChooserCtx*>(data));
  GObjectPtr<GtkNativeDialog> dialog(d);  // the reference the chooser was created with
  ordered_json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
    for (GSList* l = files; l; l = l->next) {
      GCharPtr path(g_file_get_path(G_FILE(l->data)));
      if (path) paths.emplace_back(path.get());  // non-local files are skipped
    }
    // The caller owns both the list and the files in it; the paths were copied out above, so
    // everything can be released here.
    g_slist_free_full(files, g_object_unref);
    if (c->multiple) result = paths;
    else if (!paths.empty()) result = paths.front();
  }
  c->done(std::move(result));
}

// Shared by the open and save services. Saving overrides the page's "directory" and "multiple",
// since a save names exactly one file.
void file_chooser(Shell::Impl& s, const json& args, Responder done, bool save) {
  const bool directory = !save && bool_arg(args, "directory");
  const bool multiple = !save && bool_arg(args, "multiple");
  auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                     : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dlg = gtk_file_chooser_native_new(str_arg(args, "title").c_str(), GTK_WINDOW(s.window), action,
                                                          save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!directory) add_filters(chooser, args.value("filters", json::array()));
  std::string def = str_arg(args, "defaultPath");
  if (!def.empty()) {
    std::error_code ec;
    std::filesystem::path p(def);
    // The error_code overloads make an unreadable or missing path count as "no" instead of
    // throwing out of the service. An existing folder is simply opened, in every mode.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, def.c_str());
    } else if (save) {
      // Saving with "/tmp/a.txt" opens /tmp and proposes "a.txt". A bare "a.txt" has no parent
      // path, so only the name is proposed. The file itself need not exist, unlike in the open
      // case below.
      if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (std::filesystem::exists(p, ec)) {
      gtk_file_chooser_set_filename(chooser, def.c_str());
    }
  }
  // The native chooser is not a widget and no toplevel list owns it: the creation reference keeps
  // it alive until chooser_response() releases it. `done` is moved away here, so nothing later may
  // use it.
  g_signal_connect(dlg, "response", G_CALLBACK(chooser_response), (new ChooserCtx{std::move(done), multiple}));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

void open_dialog(Shell::Impl& s, const json& args, Responder done) { file_chooser(s, args, std::move(done), false); }
void save_dialog(Shell::Impl& s, const json& args, Responder done) { file_chooser(s, args, std::move(done), true); }

constexpr std::array kServices{
    Service{"confirm", confirm},
    Service{"open_dialog", open_dialog},
    Service{"save_dialog", save_dialog},
};

}  // namespace

std::span<const Service> dialog_services() { return kServices; }

}  // namespace velmora::shell
