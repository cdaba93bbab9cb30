/* Caps negotiation of the libyuv element.
 *
 * Any size and format can be offered for system-memory video; fixation
 * picks the output format that loses least of the input, carries the
 * input's colorimetry and chroma siting over where they fit, and fixes the
 * size so that the display aspect ratio of the (turned) input is kept. A
 * rotating method turns the input's size before the output size is fixed,
 * so a side that downstream fixed is never exchanged afterwards and a free
 * size turns 1280x720 into 720x1280.
 */
#include <cstdlib>

#include "mmfwgstlibyuv/gstlibyuv.h"

// Builds the caps the element offers in each direction and narrows them to one when negotiation
// settles. The first step opens system-memory entries to other sizes and formats. The second works
// on two caps side by side: an intersection that decides format, colorimetry and chroma siting,
// and the peer's own caps that decide size and pixel aspect ratio (PAR); the string fields of the
// first are then written over the second. The size step sees the input already turned, so the turn
// has to come before it. Apart from the orientation method read from the element under its object
// lock, the helpers work on the caps passed to them.
GST_DEBUG_CATEGORY_EXTERN(gst_libyuv_debug);
#define GST_CAT_DEFAULT gst_libyuv_debug

GstCaps* gst_libyuv_transform_caps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps,
                                   GstCaps* filter)
{
    gst_libyuv_pick_up_method(GST_LIBYUV(trans));

    GstCaps* ret = gst_caps_new_empty();
    const guint n = gst_caps_get_size(caps);
    for (guint i = 0; i < n; ++i) {
        GstStructure* structure = gst_caps_get_structure(caps, i);
        GstCapsFeatures* features = gst_caps_get_features(caps, i);
        // The unwidened entry is tested against the widened ones gathered so far, so a second
        // system-memory entry that differs just in format or size adds nothing and is skipped. The
        // first entry has nothing to be compared with.
        if (i > 0 && gst_caps_is_subset_structure_full(ret, structure, features))
            continue;
        // The structure still belongs to the caller's caps; the changes below must go to a copy.
        structure = gst_structure_copy(structure);
        // Entries with ANY features or with other memory types are copied through unchanged, so
        // for those the size and format stay the same on both sides.
        if (!gst_caps_features_is_any(features) &&
            gst_caps_features_is_equal(features, GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY)) {
            gst_structure_set(structure, "width", GST_TYPE_INT_RANGE, 1, G_MAXINT, "height", GST_TYPE_INT_RANGE, 1,
                              G_MAXINT, nullptr);
            // A missing field places no restriction in caps, so removing these three offers all
            // their values.
            gst_structure_remove_fields(structure, "format", "colorimetry", "chroma-site", nullptr);
            // The ratio is opened only where it was present; where it is missing it is
            // unrestricted already.
            if (gst_structure_has_field(structure, "pixel-aspect-ratio"))
                gst_structure_set(structure, "pixel-aspect-ratio", GST_TYPE_FRACTION_RANGE, 1, G_MAXINT, G_MAXINT, 1,
                                  nullptr);
        }
        gst_caps_append_structure_full(ret, structure, gst_caps_features_copy(features));
    }
    if (filter) {
        // With the filter first and GST_CAPS_INTERSECT_FIRST, the result follows the filter's
        // order, which keeps the peer's preferences. A new caps is returned, so the old one is
        // released.
        GstCaps* intersection = gst_caps_intersect_full(filter, ret, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(ret);
        ret = intersection;
    }
    GST_DEBUG_OBJECT(trans, "transformed %" GST_PTR_FORMAT " into %" GST_PTR_FORMAT, caps, ret);
    return ret;
}

// Loss of converting from `in` to `out`; 0 for the same format.
static gint score_value(GstBaseTransform* trans, const GstVideoFormatInfo* in, const GstVideoFormatInfo* out)
{
    // Format infos come from GStreamer's static table, one per format, so comparing the pointers
    // compares the formats.
    if (in == out)
        return 0;
    const guint color_mask = GST_VIDEO_FORMAT_FLAG_YUV | GST_VIDEO_FORMAT_FLAG_RGB | GST_VIDEO_FORMAT_FLAG_GRAY;
    const guint in_flags = GST_VIDEO_FORMAT_INFO_FLAGS(in);
    const guint out_flags = GST_VIDEO_FORMAT_INFO_FLAGS(out);
    // A different format starts at 1 and so cannot tie with the same one at 0. Each difference
    // then adds a small cost, and a large one when it destroys information: I420 to NV12 stays at
    // 1, while 4:4:4 to 4:2:0 YUV of equal depth costs 1 + 33 + 17 = 51.
    gint loss = 1;
    if ((in_flags & GST_VIDEO_FORMAT_FLAG_PALETTE) != (out_flags & GST_VIDEO_FORMAT_FLAG_PALETTE)) {
        loss += 1;
        if (out_flags & GST_VIDEO_FORMAT_FLAG_PALETTE)
            loss += 64;
    }
    // Changing between YUV and RGB costs 2, but going to gray from either adds 128 more, the
    // heaviest penalty here, because the colour is gone.
    if ((in_flags & color_mask) != (out_flags & color_mask)) {
        loss += 2;
        if (out_flags & GST_VIDEO_FORMAT_FLAG_GRAY)
            loss += 128;
    }
    // Gaining an alpha channel costs 1 and losing one costs 9.
    if ((in_flags & GST_VIDEO_FORMAT_FLAG_ALPHA) != (out_flags & GST_VIDEO_FORMAT_FLAG_ALPHA)) {
        loss += 1;
        if (in_flags & GST_VIDEO_FORMAT_FLAG_ALPHA)
            loss += 8;
    }
    // The subsampling values are shifts, so a larger one means coarser chroma; component 1 stands
    // for the chroma planes. Losing vertical resolution adds 32 against 16 for horizontal below,
    // so a 4:4:4 input prefers 4:2:2 (18) to 4:2:0 (51).
    if (GST_VIDEO_FORMAT_INFO_H_SUB(in, 1) != GST_VIDEO_FORMAT_INFO_H_SUB(out, 1)) {
        loss += 1;
        if (GST_VIDEO_FORMAT_INFO_H_SUB(in, 1) < GST_VIDEO_FORMAT_INFO_H_SUB(out, 1))
            loss += 32;
    }
    if (GST_VIDEO_FORMAT_INFO_W_SUB(in, 1) != GST_VIDEO_FORMAT_INFO_W_SUB(out, 1)) {
        loss += 1;
        if (GST_VIDEO_FORMAT_INFO_W_SUB(in, 1) < GST_VIDEO_FORMAT_INFO_W_SUB(out, 1))
            loss += 16;
    }
    // More bits cost 1. Fewer cost more the deeper the cut: going from 10 to 8 adds 1 + 4 + 2 = 7.
    if (GST_VIDEO_FORMAT_INFO_BITS(in) != GST_VIDEO_FORMAT_INFO_BITS(out)) {
        loss += 1;
        if (GST_VIDEO_FORMAT_INFO_BITS(in) > GST_VIDEO_FORMAT_INFO_BITS(out))
            loss += 4 + (GST_VIDEO_FORMAT_INFO_BITS(in) - GST_VIDEO_FORMAT_INFO_BITS(out));
    }
    GST_DEBUG_OBJECT(trans, "score %s -> %s = %d", GST_VIDEO_FORMAT_INFO_NAME(in), GST_VIDEO_FORMAT_INFO_NAME(out),
                     loss);
    return loss;
}

// Scores one candidate value; true when it is the best so far.
static bool consider(GstBaseTransform* trans, const GstVideoFormatInfo* in, const GValue* value, gint* min_loss,
                     const GstVideoFormatInfo** best)
{
    // A list in caps may hold values of other types; those and unknown format names are passed
    // over instead of being scored.
    if (!G_VALUE_HOLDS_STRING(value))
        return false;
    const GstVideoFormat format = gst_video_format_from_string(g_value_get_string(value));
    if (format == GST_VIDEO_FORMAT_UNKNOWN)
        return false;
    const GstVideoFormatInfo* info = gst_video_format_get_info(format);
    const gint loss = score_value(trans, in, info);
    // The comparison is strict, so of two formats with equal loss the one listed earlier wins.
    if (loss < *min_loss) {
        GST_DEBUG_OBJECT(trans, "found new best %d", loss);
        *min_loss = loss;
        *best = info;
        return true;
    }
    return false;
}

// Scores the formats offered in all structures of `result` and writes the winner into the first,
// since gst_caps_fixate keeps just that one afterwards. `result` is left alone when the input has
// no single known format or when no candidate can be scored; generic fixation then chooses.
static void gst_libyuv_fixate_format(GstBaseTransform* trans, GstCaps* caps, GstCaps* result)
{
    const gchar* name = gst_structure_get_string(gst_caps_get_structure(caps, 0), "format");
    if (!name)
        return;
    const GstVideoFormat in_format = gst_video_format_from_string(name);
    if (in_format == GST_VIDEO_FORMAT_UNKNOWN)
        return;
    const GstVideoFormatInfo* in_info = gst_video_format_get_info(in_format);
    GST_DEBUG_OBJECT(trans, "source format %s", name);

    gint min_loss = G_MAXINT;
    const GstVideoFormatInfo* best = nullptr;
    const guint n = gst_caps_get_size(result);
    GST_DEBUG_OBJECT(trans, "iterate %d structures", n);
    // A loss of 0 is the input's own format and cannot be beaten, so both loops stop there.
    for (guint i = 0; i < n && min_loss != 0; ++i) {
        const GValue* format = gst_structure_get_value(gst_caps_get_structure(result, i), "format");
        if (!format)
            continue;
        if (GST_VALUE_HOLDS_LIST(format)) {
            const guint len = gst_value_list_get_size(format);
            GST_DEBUG_OBJECT(trans, "have %d formats", len);
            for (guint j = 0; j < len && min_loss != 0; ++j)
                consider(trans, in_info, gst_value_list_get_value(format, j), &min_loss, &best);
        } else {
            consider(trans, in_info, format, &min_loss, &best);
        }
    }
    // `best` can only come from a structure of `result`, so the first structure exists here.
    if (best)
        gst_structure_set(gst_caps_get_structure(result, 0), "format", G_TYPE_STRING,
                          GST_VIDEO_FORMAT_INFO_NAME(best), nullptr);
}

// True when both formats sample all their components on the same grid, as I420 and NV12 do; I420
// and a 4:2:2 format differ in the vertical shift. The component counts are compared first so that
// the loop reads the same components of both.
static bool same_subsampling(const GstVideoFormatInfo* a, const GstVideoFormatInfo* b)
{
    if (GST_VIDEO_FORMAT_INFO_N_COMPONENTS(a) != GST_VIDEO_FORMAT_INFO_N_COMPONENTS(b))
        return false;
    for (guint i = 0; i < GST_VIDEO_FORMAT_INFO_N_COMPONENTS(a); ++i)
        if (GST_VIDEO_FORMAT_INFO_W_SUB(a, i) != GST_VIDEO_FORMAT_INFO_W_SUB(b, i) ||
            GST_VIDEO_FORMAT_INFO_H_SUB(a, i) != GST_VIDEO_FORMAT_INFO_H_SUB(b, i))
            return false;
    return true;
}

// Fills in colorimetry and chroma siting where the output caps leave them out; values already
// there win. Both caps must be complete enough for GstVideoInfo. If one is not, a warning is
// logged and negotiation goes on without the transfer.
static void transfer_colorimetry_from_input(GstBaseTransform* trans, GstCaps* in_caps, GstCaps* out_caps)
{
    GstStructure* out_s = gst_caps_get_structure(out_caps, 0);
    const GstStructure* in_s = gst_caps_get_structure(in_caps, 0);
    const bool has_colorimetry = gst_structure_has_field(out_s, "colorimetry");
    const bool has_chroma_site = gst_structure_has_field(out_s, "chroma-site");
    if (has_colorimetry && has_chroma_site)
        return;
    GstVideoInfo in_info, out_info;
    if (!gst_video_info_from_caps(&in_info, in_caps)) {
        GST_WARNING_OBJECT(trans, "Failed to convert sink pad caps to video info");
        return;
    }
    if (!gst_video_info_from_caps(&out_info, out_caps)) {
        GST_WARNING_OBJECT(trans, "Failed to convert src pad caps to video info");
        return;
    }
    const bool in_yuv = GST_VIDEO_INFO_IS_YUV(&in_info), out_yuv = GST_VIDEO_INFO_IS_YUV(&out_info);
    // YUV, RGB and gray count as separate kinds, because the matrix and range of one do not
    // describe another.
    const bool same_kind = (in_yuv && out_yuv) || (GST_VIDEO_INFO_IS_RGB(&in_info) && GST_VIDEO_INFO_IS_RGB(&out_info)) ||
                           (GST_VIDEO_INFO_IS_GRAY(&in_info) && GST_VIDEO_INFO_IS_GRAY(&out_info));
    if (!has_colorimetry && gst_structure_has_field(in_s, "colorimetry")) {
        if (same_kind) {
            // Within one kind the input's value holds for the output as it stands and is copied
            // whole.
            gst_structure_set_value(out_s, "colorimetry", gst_structure_get_value(in_s, "colorimetry"));
        } else {
            // Across kinds the matrix and range stay those GStreamer derived for the output
            // format, while primaries and transfer function, which describe the light itself, come
            // from the input. YUV in BT.709 going to RGB keeps the RGB matrix but takes BT.709
            // primaries and transfer.
            GstVideoColorimetry c = GST_VIDEO_INFO_COLORIMETRY(&out_info);
            c.primaries = GST_VIDEO_INFO_COLORIMETRY(&in_info).primaries;
            c.transfer = GST_VIDEO_INFO_COLORIMETRY(&in_info).transfer;
            gchar* text = gst_video_colorimetry_to_string(&c);
            // The conversion gives null when there is nothing known to write; the field then stays
            // absent, and g_free accepts the null.
            if (text)
                gst_structure_set(out_s, "colorimetry", G_TYPE_STRING, text, nullptr);
            g_free(text);
        }
    }
    // A chroma site gives positions relative to the subsampling grid, so it carries over only
    // between YUV formats that share that grid.
    if (!has_chroma_site && in_yuv && out_yuv && gst_structure_has_field(in_s, "chroma-site") &&
        same_subsampling(in_info.finfo, out_info.finfo))
        gst_structure_set_value(out_s, "chroma-site", gst_structure_get_value(in_s, "chroma-site"));
}

// Posts a negotiation error on the bus but does not unwind: callers must release their temporaries
// and return themselves.
static void overflow_error(GstBaseTransform* trans, const char* text)
{
    GST_ELEMENT_ERROR(trans, CORE, NEGOTIATION, (nullptr), ("%s", text));
}

static const char kOverflow[] = "Error calculating the output scaled size - integer overflow";
static const char kOverflowWidthFixed[] = "Error calculating the output scale sized - integer overflow";

// Fixes the field in `s` as near to `target` as its values allow and returns what it became, which
// can differ: 1000 against a range of 16 to 640 gives 640. Since `s` is changed, callers that are
// just trying a size pass a copy.
static gint nearest_int(GstStructure* s, const char* field, gint target)
{
    gst_structure_fixate_field_nearest_int(s, field, target);
    gint v = 0;
    gst_structure_get_int(s, field, &v);
    return v;
}

// Fixes the PAR of `tmp` nearest to n/d (adding the free range first when
// the field is missing) and returns what it became.
static void nearest_par(GstStructure* tmp, const GValue* to_par, gint n, gint d, gint* out_n, gint* out_d)
{
    if (!gst_structure_has_field(tmp, "pixel-aspect-ratio"))
        gst_structure_set_value(tmp, "pixel-aspect-ratio", to_par);
    gst_structure_fixate_field_nearest_fraction(tmp, "pixel-aspect-ratio", n, d);
    *out_n = 1;
    *out_d = 1;
    // The outputs were set to 1/1 beforehand, so they hold square pixels if the field does not end
    // up as a fraction.
    gst_structure_get_fraction(tmp, "pixel-aspect-ratio", out_n, out_d);
}

static void set_par_if_wanted(GstStructure* outs, gint n, gint d)
{
    // Missing PAR means square pixels, so the field is written when it was there already or when
    // the ratio is not square; otherwise the caps stay without it.
    if (gst_structure_has_field(outs, "pixel-aspect-ratio") || n != d)
        gst_structure_set(outs, "pixel-aspect-ratio", GST_TYPE_FRACTION, n, d, nullptr);
}

// Unlike fixation, this leaves a range or list alone: it returns false and does not touch `out`,
// so a caller's initial 0 goes on meaning "open".
static bool fixed_int(const GstStructure* s, const char* field, gint* out)
{
    const GValue* v = gst_structure_get_value(s, field);
    if (!v || !G_VALUE_HOLDS_INT(v))
        return false;
    *out = g_value_get_int(v);
    return true;
}

// Caps come from peers and from queries: a field may hold any type and any
// number. GStreamer asserts on fractions read from other values and on
// sizes and ratios that are not positive, so each is checked before use.

// A pixel aspect ratio as a fixed fraction with both terms positive.
static bool par_fixed(const GValue* v)
{
    return v && GST_VALUE_HOLDS_FRACTION(v) && gst_value_get_fraction_numerator(v) > 0 &&
           gst_value_get_fraction_denominator(v) > 0;
}

// A pixel aspect ratio fixation can work with: a fixed one, a range
// between two, or a list of them.
static bool par_usable(const GValue* v)
{
    if (!v)
        return false;
    // Both ends must be positive, so a range that starts at 0/1 counts as unusable and the caller
    // drops it.
    if (GST_VALUE_HOLDS_FRACTION_RANGE(v))
        return par_fixed(gst_value_get_fraction_range_min(v)) && par_fixed(gst_value_get_fraction_range_max(v));
    if (GST_VALUE_HOLDS_LIST(v)) {
        // Members must be plain fractions; one bad member or an empty list rules out the whole
        // list.
        const guint n = gst_value_list_get_size(v);
        for (guint i = 0; i < n; ++i)
            if (!par_fixed(gst_value_list_get_value(v, i)))
                return false;
        return n > 0;
    }
    return par_fixed(v);
}

// One side of the output is fixed: picks the other one (and the PAR when it
// is still open) so that the input display aspect ratio dar_n/dar_d is kept.
// height_fixed says which side "fixed" is; from_free is the input's size on
// the free side, the starting point when the PAR is open.
static void fixate_free_side(GstBaseTransform* trans, GstStructure* outs, const GValue* to_par, gint dar_n,
                             gint dar_d, bool height_fixed, gint fixed, gint from_free)
{
    // For a DAR of 16/9 and square pixels, a fixed height of 720 gives width 720 * 16 / 9 = 1280,
    // and a fixed width of 1280 gives height 1280 * 9 / 16 = 720.
    const char* free_field = height_fixed ? "width" : "height";
    // width = height * DAR / PAR, height = width * PAR / DAR.
    auto free_size = [&](gint num, gint den) {
        return height_fixed ? gint(gst_util_uint64_scale_int_round(fixed, num, den))
                            : gint(gst_util_uint64_scale_int_round(fixed, den, num));
    };
    if (gst_value_is_fixed(to_par)) {
        const gint to_par_n = gst_value_get_fraction_numerator(to_par);
        const gint to_par_d = gst_value_get_fraction_denominator(to_par);
        GST_DEBUG_OBJECT(trans, "PAR is fixed %d/%d", to_par_n, to_par_d);
        gint num = 0, den = 0;
        // Dividing the display ratio by the PAR gives the ratio in pixels: 16/9 with PAR 4/3 is
        // 48/36 = 4/3, so a height of 720 needs a width of 960.
        if (!gst_util_fraction_multiply(dar_n, dar_d, to_par_d, to_par_n, &num, &den)) {
            overflow_error(trans, kOverflow);
            return;
        }
        // The free side moves to the nearest size downstream allows. With the PAR fixed, nothing
        // is left to make up for a difference.
        nearest_int(outs, free_field, free_size(num, den));
        return;
    }
    const char* overflow = height_fixed ? kOverflow : kOverflowWidthFixed;
    // The first attempt keeps the input's size on the free side and lets the PAR absorb the
    // change. It runs on a copy, because `outs` must still have its free side open if the attempt
    // fails.
    GstStructure* tmp = gst_structure_copy(outs);
    const gint set_free = nearest_int(tmp, free_field, from_free);
    const gint set_w = height_fixed ? set_free : fixed;
    const gint set_h = height_fixed ? fixed : set_free;
    gint want_n = 0, want_d = 0, set_par_n = 1, set_par_d = 1;
    // The PAR needed is DAR * height / width. For 1280x720 with square pixels going to a fixed
    // height of 360, keeping width 1280 needs 16/9 * 360/1280 = 1/2.
    if (!gst_util_fraction_multiply(dar_n, dar_d, set_h, set_w, &want_n, &want_d)) {
        gst_structure_free(tmp);
        overflow_error(trans, overflow);
        return;
    }
    nearest_par(tmp, to_par, want_n, want_d, &set_par_n, &set_par_d);
    gst_structure_free(tmp);
    // Both fractions are in lowest terms, so comparing them term by term is enough.
    if (set_par_n == want_n && set_par_d == want_d) {
        // The free side is fixed here even when no PAR is written: leaving
        // it open would let generic fixation pick 1.
        gst_structure_set(outs, free_field, G_TYPE_INT, set_free, nullptr);
        set_par_if_wanted(outs, set_par_n, set_par_d);
        return;
    }
    gint num = 0, den = 0;
    // The wanted PAR is not on offer, so the size is worked out again from the nearest one. If the
    // 1/2 above meets a list of 1/1 and 4/3, it becomes 1/1, the pixel ratio is 16/9, and height
    // 360 gives width 640.
    if (!gst_util_fraction_multiply(dar_n, dar_d, set_par_d, set_par_n, &num, &den)) {
        overflow_error(trans, overflow);
        return;
    }
    nearest_int(outs, free_field, free_size(num, den));
    set_par_if_wanted(outs, set_par_n, set_par_d);
}

// Takes ownership of `othercaps` and returns it cut to its first structure, with as much of size
// and PAR fixed as could be worked out. `caps` is only read. On an overflow or a missing input
// size the fields stay open for the caller's generic fixation.
static GstCaps* gst_libyuv_fixate_size(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps,
                                       GstCaps* othercaps)
{
    othercaps = gst_caps_truncate(othercaps);
    // Must come before `outs` is fetched, as the structure is changed in place and the caps may be
    // shared.
    othercaps = gst_caps_make_writable(othercaps);
    const GstStructure* ins = gst_caps_get_structure(caps, 0);
    GstStructure* outs = gst_caps_get_structure(othercaps, 0);

    GValue fpar = G_VALUE_INIT, tpar = G_VALUE_INIT;
    // A ratio that is none counts as missing; the output's is dropped.
    const GValue* from_par = gst_structure_get_value(ins, "pixel-aspect-ratio");
    if (!par_fixed(from_par))
        from_par = nullptr;
    // This may point into `outs`, so it has to be read before the PAR field there is written or
    // removed.
    const GValue* to_par = gst_structure_get_value(outs, "pixel-aspect-ratio");
    if (to_par && !par_usable(to_par)) {
        gst_structure_remove_field(outs, "pixel-aspect-ratio");
        to_par = nullptr;
    }
    // When the output is being chosen, a missing input PAR means square pixels and a missing
    // output PAR means any ratio will do.
    if (direction == GST_PAD_SINK) {
        if (!from_par) {
            g_value_init(&fpar, GST_TYPE_FRACTION);
            gst_value_set_fraction(&fpar, 1, 1);
            from_par = &fpar;
        }
        if (!to_par) {
            g_value_init(&tpar, GST_TYPE_FRACTION_RANGE);
            gst_value_set_fraction_range_full(&tpar, 1, G_MAXINT, G_MAXINT, 1);
            to_par = &tpar;
        }
    } else {
        // When the input is being chosen from the output, a missing PAR on the side being fixed is
        // taken as square and written down, so that the result states it.
        if (!to_par) {
            g_value_init(&tpar, GST_TYPE_FRACTION);
            gst_value_set_fraction(&tpar, 1, 1);
            to_par = &tpar;
            gst_structure_set(outs, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
        }
        if (!from_par) {
            g_value_init(&fpar, GST_TYPE_FRACTION);
            gst_value_set_fraction(&fpar, 1, 1);
            from_par = &fpar;
        }
    }

    // The work sits in a lambda so that its many early returns still reach the release of the two
    // local values below.
    [&] {
        const gint from_par_n = gst_value_get_fraction_numerator(from_par);
        const gint from_par_d = gst_value_get_fraction_denominator(from_par);
        gint from_w = 0, from_h = 0;
        // The calls leave 0 behind when a side is missing or is still a range.
        gst_structure_get_int(ins, "width", &from_w);
        gst_structure_get_int(ins, "height", &from_h);
        // No input size, no ratio to keep: generic fixation does the rest.
        if (from_w <= 0 || from_h <= 0) {
            GST_DEBUG_OBJECT(trans, "no input size to keep the ratio of");
            return;
        }
        // From here on 0 means that the side is still open.
        gint w = 0, h = 0;
        fixed_int(outs, "width", &w);
        fixed_int(outs, "height", &h);
        // A size that is not positive is no size: fixed or not, nothing is
        // scaled from it.
        if (w < 0 || h < 0) {
            GST_DEBUG_OBJECT(trans, "output size %dx%d", w, h);
            return;
        }

        if (w && h) {
            GST_DEBUG_OBJECT(trans, "dimensions already set to %dx%d, not fixating", w, h);
            // With both sides given, only the PAR can keep the display ratio: 1280x720 with square
            // pixels into 640x480 needs 16/9 * 480/640 = 4/3. A PAR that is fixed already is left,
            // even if the picture is then stretched.
            if (!gst_value_is_fixed(to_par)) {
                guint n = 0, d = 0;
                if (gst_video_calculate_display_ratio(&n, &d, guint(from_w), guint(from_h), guint(from_par_n),
                                                      guint(from_par_d), guint(w), guint(h))) {
                    GST_DEBUG_OBJECT(trans, "fixating to_par to %dx%d", n, d);
                    if (gst_structure_has_field(outs, "pixel-aspect-ratio"))
                        gst_structure_fixate_field_nearest_fraction(outs, "pixel-aspect-ratio", gint(n), gint(d));
                    else if (n != d)
                        gst_structure_set(outs, "pixel-aspect-ratio", GST_TYPE_FRACTION, gint(n), gint(d), nullptr);
                }
            }
            return;
        }

        gint dar_n = 0, dar_d = 0;
        // The display ratio is the size ratio times the PAR: 720x576 at 16/15 is 11520/8640 = 4/3.
        if (!gst_util_fraction_multiply(from_w, from_h, from_par_n, from_par_d, &dar_n, &dar_d)) {
            overflow_error(trans, kOverflow);
            return;
        }
        GST_DEBUG_OBJECT(trans, "Input DAR is %d/%d", dar_n, dar_d);

        if (h) {
            GST_DEBUG_OBJECT(trans, "height is fixed (%d)", h);
            fixate_free_side(trans, outs, to_par, dar_n, dar_d, true, h, from_w);
            return;
        }

        if (w) {
            GST_DEBUG_OBJECT(trans, "width is fixed (%d)", w);
            fixate_free_side(trans, outs, to_par, dar_n, dar_d, false, w, from_h);
            return;
        }

        if (gst_value_is_fixed(to_par)) {
            const gint to_par_n = gst_value_get_fraction_numerator(to_par);
            const gint to_par_d = gst_value_get_fraction_denominator(to_par);
            gint num = 0, den = 0;
            if (!gst_util_fraction_multiply(dar_n, dar_d, to_par_d, to_par_n, &num, &den)) {
                overflow_error(trans, kOverflow);
                return;
            }
            GstStructure* tmp = gst_structure_copy(outs);
            // Both sides are open and the PAR is fixed. The input's height is tried first and the
            // width follows from it; if downstream takes exactly that width, the pair is used.
            gint set_h = nearest_int(tmp, "height", from_h);
            const gint first_w = gint(gst_util_uint64_scale_int_round(set_h, num, den));
            gint set_w = nearest_int(tmp, "width", first_w);
            gst_structure_free(tmp);
            if (set_w == first_w) {
                gst_structure_set(outs, "width", G_TYPE_INT, set_w, "height", G_TYPE_INT, set_h, nullptr);
                return;
            }
            // Kept as the fallback while the second attempt starts from the input's width. For
            // 1280x720 into at most 640x480 the first gives 640x480 where 853 was needed; the
            // second gives 640x360, which fits exactly.
            const gint f_w = set_w, f_h = set_h;
            tmp = gst_structure_copy(outs);
            set_w = nearest_int(tmp, "width", from_w);
            const gint second_h = gint(gst_util_uint64_scale_int_round(set_w, den, num));
            set_h = nearest_int(tmp, "height", second_h);
            gst_structure_free(tmp);
            // If neither fits, the miss on one side is weighed by the length of the other, in 64
            // bits because the product can exceed an int. With width up to 640 and height 400 to
            // 480, the first misses by 213 * 480 = 102240 and the second by 640 * 40 = 25600, so
            // 640x400 is chosen.
            if (set_h == second_h ||
                gint64(set_w) * std::abs(set_h - second_h) < gint64(std::abs(f_w - first_w)) * f_h)
                gst_structure_set(outs, "width", G_TYPE_INT, set_w, "height", G_TYPE_INT, set_h, nullptr);
            else
                gst_structure_set(outs, "width", G_TYPE_INT, f_w, "height", G_TYPE_INT, f_h, nullptr);
            return;
        }

        // Nothing is fixed, so the input's size is kept as nearly as allowed and the PAR makes up
        // the rest: 1280x720 with width limited to 640 becomes 640x720 at PAR 2/1.
        GstStructure* tmp = gst_structure_copy(outs);
        const gint set_h = nearest_int(tmp, "height", from_h);
        const gint set_w = nearest_int(tmp, "width", from_w);
        gint want_n = 0, want_d = 0, set_par_n = 1, set_par_d = 1;
        if (!gst_util_fraction_multiply(dar_n, dar_d, set_h, set_w, &want_n, &want_d)) {
            gst_structure_free(tmp);
            overflow_error(trans, kOverflow);
            return;
        }
        nearest_par(tmp, to_par, want_n, want_d, &set_par_n, &set_par_d);
        gst_structure_free(tmp);
        if (set_par_n == want_n && set_par_d == want_d) {
            gst_structure_set(outs, "width", G_TYPE_INT, set_w, "height", G_TYPE_INT, set_h, nullptr);
            set_par_if_wanted(outs, set_par_n, set_par_d);
            return;
        }
        gint num = 0, den = 0;
        // That PAR is not available, so one side must move to suit the nearest PAR. If the 2/1
        // above becomes 4/3, the pixel ratio is 16/9 * 3/4 = 4/3; width 960 for height 720 is over
        // the limit, but height 480 for width 640 fits and still shows as 16/9.
        if (!gst_util_fraction_multiply(dar_n, dar_d, set_par_d, set_par_n, &num, &den)) {
            overflow_error(trans, kOverflow);
            return;
        }
        const gint w2 = gint(gst_util_uint64_scale_int_round(set_h, num, den));
        tmp = gst_structure_copy(outs);
        if (nearest_int(tmp, "width", w2) == w2) {
            gst_structure_free(tmp);
            gst_structure_set(outs, "width", G_TYPE_INT, w2, "height", G_TYPE_INT, set_h, nullptr);
            set_par_if_wanted(outs, set_par_n, set_par_d);
            return;
        }
        const gint h2 = gint(gst_util_uint64_scale_int_round(set_w, den, num));
        // The same copy still serves, as the test above fixed just its width and the height is
        // open.
        const bool exact = nearest_int(tmp, "height", h2) == h2;
        gst_structure_free(tmp);
        // If neither side can be matched, the sizes nearest to the input are used and the display
        // ratio is only approximated.
        gst_structure_set(outs, "width", G_TYPE_INT, set_w, "height", G_TYPE_INT, exact ? h2 : set_h, nullptr);
        set_par_if_wanted(outs, set_par_n, set_par_d);
    }();

    // True only for a value that was initialised above, so defaults that were not needed are
    // skipped.
    if (G_IS_VALUE(&fpar))
        g_value_unset(&fpar);
    if (G_IS_VALUE(&tpar))
        g_value_unset(&tpar);
    return othercaps;
}

// The fixed side as the method turns it: width and height exchanged and
// the PAR inverted for the rotating methods, unchanged for the others.
static GstCaps* gst_libyuv_fixate_size_rotate(GstBaseTransform* trans, GstCaps* caps,
                                              GstVideoOrientationMethod method)
{
    if (method == GST_VIDEO_ORIENTATION_CUSTOM) {
        GST_WARNING_OBJECT(trans, "unsupported custom orientation");
        // Each path returns a reference of its own, whether to new caps or to the same ones, so
        // the caller can release the result in all cases.
        return gst_caps_ref(caps);
    }
    if (method == GST_VIDEO_ORIENTATION_AUTO || method > GST_VIDEO_ORIENTATION_CUSTOM) {
        GST_WARNING_OBJECT(trans, "invalid rotate %d", method);
        return gst_caps_ref(caps);
    }
    if (!gst_libyuv_method_turns(method))
        return gst_caps_ref(caps);
    GstCaps* ret = gst_caps_new_empty();
    const guint n = gst_caps_get_size(caps);
    for (guint i = 0; i < n; ++i) {
        GstStructure* s = gst_caps_get_structure(caps, i);
        GstCapsFeatures* features = gst_caps_get_features(caps, i);
        if (i > 0 && gst_caps_is_subset_structure_full(ret, s, features))
            continue;
        s = gst_structure_copy(s);
        const GValue* w = gst_structure_get_value(s, "width");
        const GValue* h = gst_structure_get_value(s, "height");
        // Other memory types were not opened to new sizes in the caps transform either, so their
        // entries are kept as they are.
        if (w && h && gst_caps_features_is_equal(features, GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY)) {
            // Both values are copied first because writing the width frees what `w` points to. The
            // structure then takes over the copies, so they are not unset here.
            GValue wv = G_VALUE_INIT, hv = G_VALUE_INIT;
            g_value_init(&wv, G_VALUE_TYPE(w));
            g_value_copy(w, &wv);
            g_value_init(&hv, G_VALUE_TYPE(h));
            g_value_copy(h, &hv);
            gst_structure_take_value(s, "width", &hv);
            gst_structure_take_value(s, "height", &wv);
            gint par_n = 1, par_d = 1;
            // A turned pixel is as tall as it was wide: 720x576 at 16/15 becomes 576x720 at 15/16.
            // Square pixels need no change.
            if (gst_structure_get_fraction(s, "pixel-aspect-ratio", &par_n, &par_d) && par_n > 0 && par_d > 0 &&
                par_n != par_d)
                gst_structure_set(s, "pixel-aspect-ratio", GST_TYPE_FRACTION, par_d, par_n, nullptr);
        }
        gst_caps_append_structure_full(ret, s, gst_caps_features_copy(features));
    }
    return ret;
}

// Consumes `othercaps` and returns new ownership, while `caps` stays the caller's. The format is
// chosen first, then the size, and what is still open at the end, such as a frame rate, goes to
// generic fixation.
GstCaps* gst_libyuv_fixate_caps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps,
                                GstCaps* othercaps)
{
    GstLibYUV* self = GST_LIBYUV(trans);
    GST_OBJECT_LOCK(self);
    // Copied once under the lock, so one method applies to the whole fixation.
    const GstVideoOrientationMethod method = self->configuring;
    GST_OBJECT_UNLOCK(self);
    GST_DEBUG_OBJECT(trans, "trying to fixate othercaps %" GST_PTR_FORMAT " based on caps %" GST_PTR_FORMAT,
                     othercaps, caps);

    // Values both sides share are preferred. If there are none, as when the sizes differ, all that
    // the other side offers is considered. This caps serves for format and colour; its size is not
    // used.
    GstCaps* result = gst_caps_intersect(othercaps, caps);
    if (gst_caps_is_empty(result)) {
        gst_caps_unref(result);
        result = gst_caps_copy(othercaps);
    }
    // Must run before the generic fixation, which would otherwise settle a format list without
    // regard to loss.
    gst_libyuv_fixate_format(trans, caps, result);
    result = gst_caps_fixate(result);
    if (direction == GST_PAD_SINK) {
        // When the input caps already satisfy the result, they replace it, bringing their exact
        // colour fields along. Only in this direction is `caps` the input, so the transfer is not
        // done the other way.
        if (gst_caps_is_subset(caps, result)) {
            gst_caps_replace(&result, caps);
        } else {
            result = gst_caps_make_writable(result);
            transfer_colorimetry_from_input(trans, caps, result);
        }
    }
    if (gst_caps_is_empty(result)) {
        GST_ERROR_OBJECT(trans, "Could not convert formats");
        // The caller handed this reference over, so it is released on the early return as well.
        gst_caps_unref(othercaps);
        return result;
    }

    // The size is fixed for the picture as it leaves the element.
    GstCaps* turned = method == GST_VIDEO_ORIENTATION_IDENTITY ? gst_caps_ref(caps)
                                                               : gst_libyuv_fixate_size_rotate(trans, caps, method);
    // The old reference is used up by the call; only the returned one may be used from here on.
    othercaps = gst_libyuv_fixate_size(trans, direction, turned, othercaps);
    gst_caps_unref(turned);

    if (gst_caps_get_size(othercaps) == 1) {
        GstStructure* outs = gst_caps_get_structure(othercaps, 0);
        const GstStructure* res = gst_caps_get_structure(result, 0);
        // The fields follow the result in both directions: one it lacks is removed, or a list left
        // in `outs` would let the fixation below pick a value that was never matched to the chosen
        // format.
        for (const char* field : {"format", "colorimetry", "chroma-site"}) {
            const gchar* value = gst_structure_get_string(res, field);
            if (value)
                gst_structure_set(outs, field, G_TYPE_STRING, value, nullptr);
            else
                gst_structure_remove_field(outs, field);
        }
    }
    gst_caps_unref(result);
    othercaps = gst_caps_fixate(othercaps);
    GST_DEBUG_OBJECT(trans, "fixated othercaps to %" GST_PTR_FORMAT, othercaps);
    return othercaps;
}
