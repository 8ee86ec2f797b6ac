/* The Lark plugin: encoder, decoder, RTP payloader and depayloader, a parser
 * and a muxer for .lark files, and a type finder for them. */
#include <gst/gst.h>

#include "larkcommon.h"
#include "larkelements.h"

#ifndef PACKAGE
#define PACKAGE "lark"
#endif

/* A .lark file: the magic, a known major version and a plausible header
 * length; a header whose check byte also holds is certain. */
static void
gst_lark_type_find (GstTypeFind * tf, gpointer user_data)
{
  const guint8 *data = gst_type_find_peek (tf, 0, LARK_FILE_HEADER_BYTES);
  LarkFileInfo info;
  (void) user_data;
  if (data == NULL || !lark_file_probe (data, LARK_FILE_HEADER_BYTES))
    return;
  gst_type_find_suggest_empty_simple (tf,
      lark_file_read_header (data, LARK_FILE_HEADER_BYTES, &info) > 0 ?
      GST_TYPE_FIND_MAXIMUM : GST_TYPE_FIND_LIKELY, GST_LARK_FILE_CAPS);
}

static gboolean
plugin_init (GstPlugin * plugin)
{
  gboolean ok = TRUE;
  ok &= GST_ELEMENT_REGISTER (larkenc, plugin);
  ok &= GST_ELEMENT_REGISTER (larkdec, plugin);
  ok &= GST_ELEMENT_REGISTER (rtplarkpay, plugin);
  ok &= GST_ELEMENT_REGISTER (rtplarkdepay, plugin);
  ok &= GST_ELEMENT_REGISTER (larkparse, plugin);
  ok &= GST_ELEMENT_REGISTER (larkmux, plugin);
  ok &= gst_type_find_register (plugin, "application/x-lark", GST_RANK_PRIMARY,
      gst_lark_type_find, "lark", gst_static_caps_get (&(GstStaticCaps) GST_STATIC_CAPS
          (GST_LARK_FILE_CAPS)), NULL, NULL);
  return ok;
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, lark,
    "Lark narrowband speech codec: coding, RTP payloading and .lark files",
    plugin_init, LARK_GST_VERSION, "unknown", "Lark", "the Lark source tree")
