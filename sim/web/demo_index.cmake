# The demo's index.html: the page's, with the fake port's script loaded before the page's own.
file(READ ${IN} page)
string(REPLACE "<script src=\"app.js\" defer></script>"
       "<script src=\"zosim.js\" defer></script>\n  <script src=\"fake_serial.js\" defer></script>\n  <script src=\"app.js\" defer></script>"
       page "${page}")
file(WRITE ${OUT} "${page}")
