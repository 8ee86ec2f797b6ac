/* The element types of the Lark plugin. */
#ifndef GST_LARK_ELEMENTS_H
#define GST_LARK_ELEMENTS_H

#include <gst/gst.h>
#include <gst/audio/gstaudiodecoder.h>
#include <gst/audio/gstaudioencoder.h>
#include <gst/base/gstbaseparse.h>
#include <gst/rtp/gstrtpbasedepayload.h>
#include <gst/rtp/gstrtpbasepayload.h>

/* Each G_DECLARE_FINAL_TYPE leaves the instance struct incomplete, so only the source that defines
   it, as larkdec.c does for struct _GstLarkDec, can reach the fields. The generated class struct
   embeds the parent's class struct, so the header of each parent type has to be included above. */
G_BEGIN_DECLS

#define GST_TYPE_LARK_ENC (gst_lark_enc_get_type ())
G_DECLARE_FINAL_TYPE (GstLarkEnc, gst_lark_enc, GST, LARK_ENC, GstAudioEncoder)
#define GST_TYPE_LARK_DEC (gst_lark_dec_get_type ())
G_DECLARE_FINAL_TYPE (GstLarkDec, gst_lark_dec, GST, LARK_DEC, GstAudioDecoder)
#define GST_TYPE_RTP_LARK_PAY (gst_rtp_lark_pay_get_type ())
G_DECLARE_FINAL_TYPE (GstRtpLarkPay, gst_rtp_lark_pay, GST, RTP_LARK_PAY, GstRTPBasePayload)
#define GST_TYPE_RTP_LARK_DEPAY (gst_rtp_lark_depay_get_type ())
G_DECLARE_FINAL_TYPE (GstRtpLarkDepay, gst_rtp_lark_depay, GST, RTP_LARK_DEPAY, GstRTPBaseDepayload)
#define GST_TYPE_LARK_PARSE (gst_lark_parse_get_type ())
G_DECLARE_FINAL_TYPE (GstLarkParse, gst_lark_parse, GST, LARK_PARSE, GstBaseParse)
#define GST_TYPE_LARK_MUX (gst_lark_mux_get_type ())
G_DECLARE_FINAL_TYPE (GstLarkMux, gst_lark_mux, GST, LARK_MUX, GstElement)

GST_ELEMENT_REGISTER_DECLARE (larkenc);
/* Declares the register function that GST_ELEMENT_REGISTER_DEFINE creates in larkdec.c and
   plugin_init calls; the name in parentheses has to match in all three places. */
GST_ELEMENT_REGISTER_DECLARE (larkdec);
GST_ELEMENT_REGISTER_DECLARE (rtplarkpay);
GST_ELEMENT_REGISTER_DECLARE (rtplarkdepay);
GST_ELEMENT_REGISTER_DECLARE (larkparse);
GST_ELEMENT_REGISTER_DECLARE (larkmux);

G_END_DECLS

#endif
