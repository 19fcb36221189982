// A thin C++ layer over one Tcl interpreter with Tk: values, commands and widget calls.
//
// Every call passes its words as separate Tcl_Obj values, so no outside text (a file name, a
// dropped path) is ever parsed as script. Text crosses the boundary as UTF-8 and is converted
// with the interpreter's own encoding calls: Tcl 8.6 stores characters outside the Basic
// Multilingual Plane in its own form, and raw 4-byte UTF-8 handed to it breaks later string
// commands. Everything here runs on the interpreter's thread only.
#pragma once

#include <tcl.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

// Must run once per process before the first interpreter (Tcl_FindExecutable).
void tcl_startup(const char* argv0);

// UTF-8 to Tcl's internal form and back.
std::string to_tcl_utf(std::string_view utf8);
std::string from_tcl_utf(std::string_view tcl);

// One counted reference to a Tcl value.
class Obj {
 public:
  Obj();  // the empty string
  Obj(const char* utf8);
  Obj(const std::string& utf8);
  Obj(std::string_view utf8);
  Obj(int v);
  Obj(long long v);
  Obj(double v);
  static Obj list(const std::vector<Obj>& items);
  static Obj borrow(Tcl_Obj* obj);  // takes a new reference to obj

  Obj(const Obj& other);
  Obj(Obj&& other) noexcept;
  Obj& operator=(Obj other) noexcept;
  ~Obj();

  Tcl_Obj* get() const noexcept { return obj_; }
  std::string str() const;                              // UTF-8
  std::vector<Obj> elements(Tcl_Interp* interp) const;  // as a Tcl list; throws TclError

 private:
  explicit Obj(Tcl_Obj* fresh);
  Tcl_Obj* obj_;
};

using Words = std::vector<Obj>;

class TclError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called with the words after the command name; returns the command's result.
using CommandFn = std::function<Obj(const Words& args)>;

class Interp;

// The program's name: Tk's application name, and the name and class the window manager sees.
inline constexpr const char* PROGRAM_NAME = "dds_converter";

// Commands registered by one owner, deleted together when the owner goes, so no callback
// can reach an object that no longer exists.
class CommandSet {
 public:
  explicit CommandSet(Interp& tk) : tk_(tk) {}
  CommandSet(const CommandSet&) = delete;
  CommandSet& operator=(const CommandSet&) = delete;
  ~CommandSet();
  // Registers fn under a fresh name and returns that name, a single word.
  std::string add(CommandFn fn);

 private:
  Interp& tk_;
  std::vector<Tcl_Command> tokens_;
};

class Interp {
 public:
  // Tcl_CreateInterp, Tcl_Init, Tk_Init with app_name as the application's name. Returns null
  // and sets error when Tk cannot start (for instance, without a display).
  static std::unique_ptr<Interp> create(std::string& error, const char* app_name = PROGRAM_NAME);
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;
  // Destroys the root window if it still exists and deletes the interpreter.
  ~Interp();

  Tcl_Interp* raw() const noexcept { return interp_; }

  // Runs one command made of words at global level; throws TclError with the message.
  Obj call(const Words& words);
  // The same, but a failure only returns false.
  bool try_call(const Words& words) noexcept;

  // Widget helpers; options alternate name and value ("-bg", "#fff", ...).
  void create(const std::string& kind, const std::string& path, const Words& options = {});
  void configure(const std::string& path, const Words& options);
  std::string cget(const std::string& path, const std::string& option);
  void pack(const std::string& path, const Words& options = {});
  void place(const std::string& path, const Words& options);
  // script is text of our own (a registered command name and % fields), never outside text.
  void bind(const std::string& path, const std::string& event, const std::string& script);
  Obj invoke(const std::string& path);
  bool exists(const std::string& path);

  void set_var(const std::string& name, const Obj& value);
  std::string get_var(const std::string& name);

  // A fresh name in the program's own namespace.
  std::string unique_name(const std::string& stem);

 private:
  explicit Interp(Tcl_Interp* interp) : interp_(interp) {}
  Tcl_Interp* interp_;
  unsigned long serial_ = 0;
};

// A Tk font description as one list value: {family size ?weight?}.
struct FontSpec;
Obj font(const FontSpec& f);

}  // namespace ui
