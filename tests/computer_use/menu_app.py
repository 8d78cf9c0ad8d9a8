#!/usr/bin/python3
"""A GTK 3 window with a menu bar, for the computer-use tests; its name on the accessibility bus
is "menus". A label "Marked" holds bidirectional controls; a check box "Wrap" starts clear. File (New, Ctrl+N; Save, Ctrl+S; Disabled, Ctrl+D, insensitive) and Edit (Copy).
Choosing an item prints its label on a line of its own. Below the menus, a list of two rows
(Alpha, Beta) that nothing presses; selecting one prints "selected" and its label. Below it, a
scrolled area whose labels "nine" and "ten" have the area as their ninth and tenth ancestor
(boxes nested seven and eight deep in its viewport), above a tall spacer. With the argument
"deep", below them 1,250 empty boxes and a label "Deep" inside 70 nested boxes; with "deeper", a
label "Too deep" inside 400 nested boxes. GTK 3 is reached through ctypes: its
introspection data is not installed here."""
import ctypes
import sys

gtk = ctypes.CDLL("libgtk-3.so.0")
glib = ctypes.CDLL("libglib-2.0.so.0")
gobject = ctypes.CDLL("libgobject-2.0.so.0")
P = ctypes.c_void_p
for name, args, result in [
    ("gtk_init", [P, P], None), ("gtk_window_new", [ctypes.c_int], P),
    ("gtk_window_set_title", [P, ctypes.c_char_p], None),
    ("gtk_window_set_default_size", [P, ctypes.c_int, ctypes.c_int], None),
    ("gtk_box_new", [ctypes.c_int, ctypes.c_int], P),
    ("gtk_box_pack_start", [P, P, ctypes.c_int, ctypes.c_int, ctypes.c_uint], None),
    ("gtk_container_add", [P, P], None), ("gtk_menu_bar_new", [], P), ("gtk_menu_new", [], P),
    ("gtk_menu_item_new_with_label", [ctypes.c_char_p], P),
    ("gtk_menu_item_set_submenu", [P, P], None), ("gtk_menu_shell_append", [P, P], None),
    ("gtk_accel_group_new", [], P), ("gtk_window_add_accel_group", [P, P], None),
    ("gtk_widget_add_accelerator", [P, ctypes.c_char_p, P, ctypes.c_uint, ctypes.c_uint,
                                    ctypes.c_uint], None),
    ("gtk_widget_set_sensitive", [P, ctypes.c_int], None),
    ("gtk_label_new", [ctypes.c_char_p], P), ("gtk_widget_show_all", [P], None),
    ("gtk_check_button_new_with_label", [ctypes.c_char_p], P),
    ("gtk_list_box_new", [], P), ("gtk_bin_get_child", [P], P),
    ("gtk_label_get_text", [P], ctypes.c_char_p),
    ("gtk_scrolled_window_new", [P, P], P),
    ("gtk_scrolled_window_set_policy", [P, ctypes.c_int, ctypes.c_int], None),
    ("gtk_scrolled_window_set_min_content_height", [P, ctypes.c_int], None),
    ("gtk_widget_set_size_request", [P, ctypes.c_int, ctypes.c_int], None),
    ("gtk_main", [], None), ("gtk_main_quit", [], None),
]:
    function = getattr(gtk, name)
    function.argtypes, function.restype = args, result
gobject.g_signal_connect_data.argtypes = [P, ctypes.c_char_p, P, P, P, ctypes.c_int]
gobject.g_signal_connect_data.restype = ctypes.c_ulong

CALLBACK = ctypes.CFUNCTYPE(None, P, P)
ROW_CALLBACK = ctypes.CFUNCTYPE(None, P, P, P)
CONTROL = 1 << 2
VISIBLE = 1
keep = []


def connect(widget, signal, function):
    callback = CALLBACK(function)
    keep.append(callback)
    gobject.g_signal_connect_data(widget, signal, ctypes.cast(callback, P), None, None, 0)


def row_selected(box, row, data):
    if row:
        print("selected", gtk.gtk_label_get_text(gtk.gtk_bin_get_child(row)).decode(), flush=True)


def label_inside_boxes(parent, text, depth):
    """Packs a label `text` into `parent` inside `depth` boxes, each nested in the one before."""
    nested = parent
    for _ in range(depth):
        inner = gtk.gtk_box_new(1, 0)
        gtk.gtk_box_pack_start(nested, inner, 0, 0, 0)
        nested = inner
    gtk.gtk_box_pack_start(nested, gtk.gtk_label_new(text), 0, 0, 0)


def chosen(label):
    def report(widget, data):
        print(label, flush=True)
    return report


glib.g_set_prgname.argtypes = [ctypes.c_char_p]
glib.g_set_prgname(b"menus")  # the application's name on the accessibility bus
gtk.gtk_init(None, None)
window = gtk.gtk_window_new(0)
gtk.gtk_window_set_title(window, b"Menus")
gtk.gtk_window_set_default_size(window, 320, 200)
connect(window, b"destroy", lambda widget, data: gtk.gtk_main_quit())
accel = gtk.gtk_accel_group_new()
gtk.gtk_window_add_accel_group(window, accel)
box = gtk.gtk_box_new(1, 0)
bar = gtk.gtk_menu_bar_new()
for title, items in [(b"File", [(b"New", ord("n"), True), (b"Save", ord("s"), True),
                                (b"Disabled", ord("d"), False)]),
                     (b"Edit", [(b"Copy", None, True)])]:
    top = gtk.gtk_menu_item_new_with_label(title)
    menu = gtk.gtk_menu_new()
    for label, key, sensitive in items:
        item = gtk.gtk_menu_item_new_with_label(label)
        if key is not None:
            gtk.gtk_widget_add_accelerator(item, b"activate", accel, key, CONTROL, VISIBLE)
        gtk.gtk_widget_set_sensitive(item, 1 if sensitive else 0)
        connect(item, b"activate", chosen(label.decode()))
        gtk.gtk_menu_shell_append(menu, item)
    gtk.gtk_menu_item_set_submenu(top, menu)
    gtk.gtk_menu_shell_append(bar, top)
gtk.gtk_box_pack_start(box, bar, 0, 0, 0)
gtk.gtk_box_pack_start(box, gtk.gtk_label_new(b"A window with menus"), 1, 1, 0)
# "Marked", with a right-to-left override inside and a left-to-right mark at its end.
gtk.gtk_box_pack_start(box, gtk.gtk_label_new("Mar\u202eked\u200e".encode()), 0, 0, 0)
gtk.gtk_box_pack_start(box, gtk.gtk_check_button_new_with_label(b"Wrap"), 0, 0, 0)
rows = gtk.gtk_list_box_new()
for label in [b"Alpha", b"Beta"]:
    gtk.gtk_container_add(rows, gtk.gtk_label_new(label))
row_callback = ROW_CALLBACK(row_selected)
gobject.g_signal_connect_data(rows, b"row-selected", ctypes.cast(row_callback, P), None, None, 0)
gtk.gtk_box_pack_start(box, rows, 0, 0, 0)
scroller = gtk.gtk_scrolled_window_new(None, None)
gtk.gtk_scrolled_window_set_policy(scroller, 2, 0)  # never sideways, always up and down
gtk.gtk_scrolled_window_set_min_content_height(scroller, 60)
outer = gtk.gtk_box_new(1, 0)
gtk.gtk_container_add(scroller, outer)  # inside a viewport
nested = outer
for depth in range(2, 9):
    inner = gtk.gtk_box_new(1, 0)
    gtk.gtk_box_pack_start(nested, inner, 0, 0, 0)
    nested = inner
    if depth == 7:
        gtk.gtk_box_pack_start(nested, gtk.gtk_label_new(b"nine"), 0, 0, 0)
gtk.gtk_box_pack_start(nested, gtk.gtk_label_new(b"ten"), 0, 0, 0)
spacer = gtk.gtk_label_new(b"")
gtk.gtk_widget_set_size_request(spacer, 20, 600)
gtk.gtk_box_pack_start(outer, spacer, 0, 0, 0)
gtk.gtk_box_pack_start(box, scroller, 0, 0, 0)
if "deep" in sys.argv[1:]:
    # 1,250 empty boxes side by side, then a label "Deep" inside 70 nested boxes: none of the
    # boxes is listed.
    row = gtk.gtk_box_new(0, 0)
    for _ in range(1250):
        gtk.gtk_box_pack_start(row, gtk.gtk_box_new(0, 0), 0, 0, 0)
    gtk.gtk_box_pack_start(box, row, 0, 0, 0)
    label_inside_boxes(box, b"Deep", 70)
if "deeper" in sys.argv[1:]:
    # A label "Too deep" inside 400 nested boxes: deeper than any walk of the tree goes.
    label_inside_boxes(box, b"Too deep", 400)
gtk.gtk_container_add(window, box)
gtk.gtk_widget_show_all(window)
gtk.gtk_main()
sys.exit(0)
