// The layer's process path never allocates: SOLKA.vst3 loaded as hosts load
// it, blocks of every kind (split into pieces, parameter changes, a flush, a
// side chain without buffers) counted on the calling thread.
#include <gtest/gtest.h>

#include "core/testing/alloc_counter.h"
#include "vst3_test_host.h"

namespace solka::vst3::test {
namespace {

constexpr v3_param_id MIX_ID = 108124;
constexpr v3_param_id THR_ID = 114814;

TEST(Vst3Allocation, ProcessNeverAllocates) {
    std::string error;
    auto module = LoadedModule::load(SOLKA_VST3_BUNDLE, error);
    ASSERT_TRUE(module) << error;
    Factory factory(module->factory);
    auto in = Instance::create(factory, 0, nullptr, error);
    ASSERT_TRUE(in) << error;
    ASSERT_EQ(in->activate(48000, 128), V3_OK);
    Instance::Audio a;
    in->make_audio(a, 300);
    for (auto& ch : a.in[0])
        for (size_t i = 0; i < ch.size(); ++i) ch[i] = 0.3f * static_cast<float>((i % 37) - 18) / 18.0f;
    ParamChanges changes;
    changes.add(MIX_ID, 3, 0.5);
    changes.add(MIX_ID, 250, 0.7);
    changes.add(THR_ID, 130, 0.4);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(in->process(a, 128, nullptr), V3_OK);  // settled

    v3_process_data flush{};
    flush.symbolic_sample_size = V3_SAMPLE_32;
    flush.input_params = changes.ptr();
    solka::test::ThreadTagScope tag(1);
    solka::test::reset_tagged_allocation_count(1);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(in->process(a, 300, &changes), V3_OK);  // longer than the maximum: cut in three
        ASSERT_EQ(in->process(a, 1, nullptr), V3_OK);
        ASSERT_EQ(in->proc().proc.process(in->processor, &flush), V3_OK);
    }
    a.in_bufs[1].channel_buffers_32 = nullptr;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(in->process(a, 128, nullptr), V3_OK);
    EXPECT_EQ(solka::test::tagged_allocation_count(1), 0u);
}

}  // namespace
}  // namespace solka::vst3::test
