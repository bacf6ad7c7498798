# The test window of the screen tests: a plain entry and a password entry; prints what reaches it.
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

titel, art = sys.argv[1], sys.argv[2]
fenster = Gtk.Window(title=titel)
fenster.set_default_size(600, 400)
fenster.move(300, 200)
kasten = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
eintrag = Gtk.Entry()
passwort = Gtk.Entry()
passwort.set_visibility(False)
kasten.pack_start(eintrag, False, False, 0)
kasten.pack_start(passwort, False, False, 0)
flaeche = Gtk.EventBox()
flaeche.set_size_request(600, 300)
kasten.pack_start(flaeche, True, True, 0)
fenster.add(kasten)


def taste(_w, e):
    mods = []
    if e.state & Gdk.ModifierType.CONTROL_MASK:
        mods.append("ctrl")
    if e.state & Gdk.ModifierType.SHIFT_MASK:
        mods.append("shift")
    if e.state & Gdk.ModifierType.MOD1_MASK:
        mods.append("alt")
    print("taste", Gdk.keyval_name(e.keyval), "+".join(mods), flush=True)
    return False


def klick(_w, e):
    print("klick", int(e.x_root), int(e.y_root), e.button, flush=True)
    return False


fenster.connect("key-press-event", taste)
flaeche.connect("button-press-event", klick)
eintrag.connect("changed", lambda w: print("text", w.get_text(), flush=True))
passwort.connect("changed", lambda w: print("passwort", w.get_text(), flush=True))
fenster.connect("destroy", Gtk.main_quit)
fenster.show_all()
(passwort if art == "passwort" else eintrag).grab_focus()
print("bereit", flush=True)
Gtk.main()
