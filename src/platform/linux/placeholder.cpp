// Linux platform layer over GTK 3 and WebKitGTK 4.1.
