// The WebKitGTK window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <future>

#include "core/mutex.h"
#include "core/strings.h"
#include "shell/window.h"

namespace orlank::shell {
namespace {

gboolean runTask(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}

void addFilters(GtkFileChooser* chooser, const std::vector<bridge::FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.displayName.empty() ? f.pattern.c_str() : f.displayName.c_str());
    for (const auto& p : core::Split(f.pattern, ";")) {
      std::string pat = core::TrimSpace(p);
      if (!pat.empty()) gtk_file_filter_add_pattern(ff, pat.c_str());
    }
    gtk_file_chooser_add_filter(chooser, ff);
  }
}

class GtkNativeWindow : public NativeWindow {
 public:
  explicit GtkNativeWindow(const WindowOptions& opts) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), opts.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), opts.width, opts.height);

    // The window shows the brand colour before the page has painted.
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}",
                                   opts.red, opts.green, opts.blue, opts.alpha / 255.0);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    GdkRGBA bg{opts.red / 255.0, opts.green / 255.0, opts.blue / 255.0, opts.alpha / 255.0};
    webkit_web_view_set_background_color(view_, &bg);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                       gtk_main_quit();
                       return TRUE;  // the shell hides and destroys it after the shutdown hook
                     }),
                     nullptr);
    webkit_web_view_load_uri(view_, opts.url.c_str());
    gtk_widget_show_all(window_);
  }

  ~GtkNativeWindow() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    // Let GTK finish the destruction before the process tears down.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  void Run() override {
    // A Quit posted before the loop started is an idle task that ends it at once.
    gtk_main();
    core::MutexLock lk(mu_);
    ended_ = true;
  }

  void Quit() override {
    quitRequested_ = true;
    post([] { gtk_main_quit(); });
  }

  // On the GTK thread, after Run.
  void Hide() override {
    gtk_widget_hide(window_);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  void Unminimise() override { post([this] { gtk_window_deiconify(GTK_WINDOW(window_)); }); }
  void Show() override { post([this] { gtk_widget_show(window_); }); }
  void Present() override {
    post([this] {
      gtk_window_present(GTK_WINDOW(window_));
      gtk_widget_grab_focus(GTK_WIDGET(view_));
    });
  }

  core::Result<std::string> FolderDialog(const bridge::DialogOptions& opts) override {
    return dialog(opts, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  }
  core::Result<std::string> SaveDialog(const bridge::DialogOptions& opts) override {
    return dialog(opts, GTK_FILE_CHOOSER_ACTION_SAVE);
  }

 private:
  bool post(std::function<void()> fn) {
    core::MutexLock lk(mu_);
    if (ended_) return false;
    g_idle_add(runTask, new std::function<void()>(std::move(fn)));
    return true;
  }

  core::Result<std::string> dialog(const bridge::DialogOptions& opts, GtkFileChooserAction action) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    bool posted = post([this, opts, action, done] {
      bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
      GtkWidget* dlg = gtk_file_chooser_dialog_new(
          opts.title.empty() ? (save ? "Save" : "Select folder") : opts.title.c_str(),
          GTK_WINDOW(window_), action, "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : "_Select",
          GTK_RESPONSE_ACCEPT, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
      gtk_file_chooser_set_show_hidden(chooser, opts.showHiddenFiles ? TRUE : FALSE);
      gtk_file_chooser_set_create_folders(chooser, opts.canCreateDirectories ? TRUE : FALSE);
      if (!opts.defaultDirectory.empty()) {
        gtk_file_chooser_set_current_folder(chooser, opts.defaultDirectory.c_str());
      }
      if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!opts.defaultFilename.empty()) {
          gtk_file_chooser_set_current_name(chooser, opts.defaultFilename.c_str());
        }
        addFilters(chooser, opts.filters);
      }
      std::string path;
      if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
        if (char* p = gtk_file_chooser_get_filename(chooser)) {
          path = p;
          g_free(p);
        }
      }
      gtk_widget_destroy(dlg);
      done->set_value(path);
      // A quit while the dialog ran ended only the dialog's own loop.
      if (quitRequested_) gtk_main_quit();
    });
    if (!posted) return core::Fail("window closed");
    // The loop may end while the task is queued; then nothing answers.
    while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      core::MutexLock lk(mu_);
      if (ended_) return core::Fail("window closed");
    }
    return result.get();
  }

 private:
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> quitRequested_{false};
  core::Mutex mu_;
  bool ended_ GUARDED_BY(mu_) = false;
};

}  // namespace

bool NativeWindowBuilt() { return true; }

core::Result<std::unique_ptr<NativeWindow>> CreateNativeWindow(const WindowOptions& opts) {
  if (!gtk_init_check(nullptr, nullptr)) return core::Fail("no display for a native window");
  // WebKit's DMA-BUF renderer paints nothing on displays without GPU buffer
  // sharing (virtual machines, remote and virtual X servers, some drivers),
  // leaving an empty window. The page is light, so the shared-memory path
  // costs nothing that matters. A user's own setting wins.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  return std::unique_ptr<NativeWindow>(new GtkNativeWindow(opts));
}

}  // namespace orlank::shell
