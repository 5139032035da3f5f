// what the program decides without a server, where a fault would hardly show from outside:
// whether a monitor is as recorded, and how an X error is named; gtest before xlib's None
#include <gtest/gtest.h>

#include "monitor_layout.h"
#include "x_errors.h"

namespace
{

RROutput outputs[] = {41, 42}, swapped[] = {42, 41};

XRRCrtcInfo crtc(RRMode mode, int x, Rotation rotation, RROutput *shown_on, int count)
{
    XRRCrtcInfo info{};
    info.mode = mode, info.x = x, info.rotation = rotation;
    info.outputs = shown_on, info.noutput = count;
    return info;
}

// a monitor shown otherwise in any one way, a reflection or the order of its
// outputs too, is not as recorded
TEST(layout, a_monitor_differs_by_its_mode_place_rotation_or_outputs)
{
    const XRRCrtcInfo was = crtc(7, 1024, RR_Rotate_0, outputs, 2);
    EXPECT_TRUE(same_crtc(&was, &was));
    for (const XRRCrtcInfo &now :
         {crtc(8, 1024, RR_Rotate_0, outputs, 2), crtc(7, 0, RR_Rotate_0, outputs, 2),
          crtc(7, 1024, RR_Rotate_90, outputs, 2),
          crtc(7, 1024, RR_Rotate_0 | RR_Reflect_X, outputs, 2),
          crtc(7, 1024, RR_Rotate_0, outputs, 1), crtc(7, 1024, RR_Rotate_0, swapped, 2)})
        EXPECT_FALSE(same_crtc(&was, &now));
}

XRRCrtcTransformAttributes transform(double scale, const char *filter, XFixed *params, int count)
{
    XRRCrtcTransformAttributes t{};
    t.currentTransform.matrix[0][0] = t.currentTransform.matrix[1][1] = XDoubleToFixed(scale);
    t.currentTransform.matrix[2][2] = XDoubleToFixed(1);
    t.currentFilter = const_cast<char *>(filter);
    t.currentParams = params, t.currentNparams = count;
    return t;
}

// a scaled monitor comes back scaled only if its scale, filter and the
// filter's parameters are all compared; a server without transforms has none
TEST(layout, a_transform_differs_by_its_matrix_filter_or_parameters)
{
    XFixed two[] = {XDoubleToFixed(1), XDoubleToFixed(2)}, three[] = {XDoubleToFixed(1), 3};
    const auto was = transform(1.5, "bilinear", two, 2);
    const auto same = transform(1.5, "bilinear", two, 2);
    EXPECT_TRUE(same_transform(&was, &same));
    for (const auto &now :
         {transform(1, "bilinear", two, 2), transform(1.5, "nearest", two, 2),
          transform(1.5, "bilinear", three, 2), transform(1.5, "bilinear", two, 1)})
        EXPECT_FALSE(same_transform(&was, &now));
    const auto unfiltered = transform(1, nullptr, nullptr, 0), empty = transform(1, "", nullptr, 0);
    EXPECT_TRUE(same_transform(&unfiltered, &empty)) << "no filter and an empty one are the same";
    EXPECT_TRUE(same_transform(nullptr, &was)) << "nothing recorded, nothing to put back";
}

// the failure line names the request that failed as xlib's own handler does
TEST(x_error, names_a_core_or_an_extension_request_or_says_what_it_knows)
{
    EXPECT_EQ(request_name("", 2, 0), "X_ChangeWindowAttributes");
    EXPECT_EQ(request_name("MIT-SHM", 130, 3), "MIT-SHM X_ShmPutImage");
    EXPECT_EQ(request_name("MIT-SHM", 130, 99), "MIT-SHM request 99");
    EXPECT_EQ(request_name("", 140, 5), "an extension request 5");
}

} // namespace
