// The Battery Service: the stack's server as a central and the application see it, and the
// cellgauge module's handlers that the bridge builds link.
#include <dlfcn.h>

#include "link_fixture.h"

namespace {

using namespace tbtest;

class Battery : public SensorLink {
protected:
    // The link number selects the instance of the battery task that receives the request. Running
    // on for 3 ms gives the notification and the answer time to happen before the caller looks.
    void level_update(uint8_t instance, uint8_t level, int link = 0)
    {
        send(BASS_BATT_LEVEL_UPD_REQ, KE_BUILD_ID(BASS_TASK, link), bass_batt_level_upd_req{instance, level});
        sim.run_for(3 * MS);
    }
    // Statuses come back in the order of the answers and pile up over a test: a second call
    // returns the earlier ones too.
    std::vector<uint8_t> update_statuses()
    {
        std::vector<uint8_t> out;
        for (auto &e : messages(BASS_BATT_LEVEL_UPD_RSP))
            out.push_back(record_of<bass_batt_level_upd_rsp>(e).status);
        return out;
    }
};

TEST_F(Battery, TheServiceCarriesLevelCccdAndPresentationFormat)
{
    start_connected();
    // Asks for the handles 11..14, those after the service declaration. The answer's 0x01 says
    // that 16-bit UUIDs follow, as pairs of handle and type.
    Bytes info = request(range_req(0x04, H_BATT_SERVICE + 1, H_BATT_FORMAT, {}));
    EXPECT_EQ(info, cat(cat(cat(cat(cat(cat(cat({0x05, 0x01}, le16(H_BATT_SERVICE + 1)), le16(0x2803)), le16(H_BATT_LEVEL)),
                                    le16(0x2A19)),
                                le16(H_BATT_CCCD)),
                            le16(0x2902)),
                        cat(le16(H_BATT_FORMAT), le16(0x2904))));
    // The properties byte 0x12 is read (0x02) plus notify (0x10); the value handle and its type
    // follow, low byte first.
    EXPECT_EQ(request(read_req(H_BATT_SERVICE + 1)), cat(cat({0x0B, 0x12}, le16(H_BATT_LEVEL)), le16(0x2A19)));
    EXPECT_EQ(request(read_req(H_BATT_FORMAT)), (Bytes{0x0B, 0x04, 0x00, 0xAD, 0x27, 0x01, 0x00, 0x00}));
    EXPECT_EQ(request(read_req(H_BATT_CCCD)), (Bytes{0x0B, 0x01, 0x00})) << "on from the enable request";
    EXPECT_EQ(request(read_req(H_BATT_LEVEL)), (Bytes{0x0B, 0x00}));
}

TEST_F(Battery, TheSensorImageNeverMarksTheServiceEnabled)
{
    start_connected();
    auto rsp = messages(BASS_ENABLE_RSP);
    ASSERT_EQ(rsp.size(), 1u);
    EXPECT_EQ(record_of<bass_enable_rsp>(rsp[0]).status, 0);
    EXPECT_EQ(rsp[0].outcome, vchip::kernel::LogEntry::HANDLED);
    // The flag stays false although the response above carries status 0 and was handled, so it
    // can't be used here to tell whether the stack enabled the service.
    EXPECT_FALSE(bass().enable);
}

TEST_F(Battery, LevelsAreNotifiedWithoutACccdWrite)
{
    start_connected();
    // Marks the end of what was sent so far, so that traffic from the connection set-up isn't
    // counted.
    size_t from = fake.sent.size();
    level_update(0, 55);
    EXPECT_EQ(fake.att_sent_op(0, 0x1B, from).size() >= 1, true);
    bool seen = false;
    // Looks for the exact PDU among the notifications instead of taking the first: opcode 0x1B,
    // handle 12 as 0C 00, then the level as one byte, 55.
    for (auto &p : fake.att_sent_op(0, 0x1B, from))
        seen |= p == cat(cat({0x1B}, le16(H_BATT_LEVEL)), {55});
    EXPECT_TRUE(seen);
    EXPECT_EQ(update_statuses(), std::vector<uint8_t>{0});
    EXPECT_EQ(request(read_req(H_BATT_LEVEL)), (Bytes{0x0B, 55}));
}

TEST_F(Battery, EachLinkWithNotificationsOnGetsTheLevelBeforeTheUpdateIsAnswered)
{
    // Holds back delivery until finish() is called, which makes the time between sending and
    // answering visible. It is set before the links come up so that it already holds for them.
    fake.delivery_delay = vchip::NEVER;
    start_connected(0);
    connect(1);
    connect(2);
    // Link 1 switches its notifications off, while links 0 and 2 keep the setting from their
    // enable requests. The level must then skip the middle link.
    fake.att(1, write_req(H_BATT_CCCD, {0x00, 0x00}));
    sim.run_for(1 * MS);
    size_t from = fake.sent.size();
    level_update(0, 64);
    std::vector<int> links;
    for (size_t i = from; i < fake.sent.size(); i++)
        if (fake.sent[i].pdu == cat(cat({0x1B}, le16(H_BATT_LEVEL)), {64}))
            links.push_back(fake.sent[i].link);
    EXPECT_EQ(links, (std::vector<int>{0, 2}));
    EXPECT_TRUE(update_statuses().empty()) << "answered once both are delivered";
    // Reports everything sent since the mark as delivered, both level notifications included. One
    // update yields one answer, not one for each link.
    for (size_t i = from; i < fake.sent.size(); i++)
        fake.finish(i, true);
    sim.run_for(1 * MS);
    EXPECT_EQ(update_statuses(), std::vector<uint8_t>{0});
}

TEST_F(Battery, LevelsTheServerDoesNotHaveAreRefused)
{
    start_connected();
    size_t from = fake.sent.size();
    // 101 is just above the highest level, 100, and instance 1 does not exist. The third request
    // takes the limit itself and must pass, which shows that the two refusals leave the server
    // working.
    level_update(0, 101);
    level_update(1, 50);
    level_update(0, 100);
    EXPECT_EQ(update_statuses(), (std::vector<uint8_t>{PRF_ERR_INVALID_PARAM, PRF_ERR_INVALID_PARAM, 0}));
    std::vector<Bytes> levels;
    for (auto &p : fake.att_sent_op(0, 0x1B, from))
        if (p[1] == H_BATT_LEVEL)
            levels.push_back(p);
    EXPECT_EQ(levels, (std::vector<Bytes>{cat(cat({0x1B}, le16(H_BATT_LEVEL)), {100})}));
}

TEST_F(Battery, TheCentralsCccdWritesAreReportedAndObeyed)
{
    start_connected();
    EXPECT_EQ(request(write_req(H_BATT_CCCD, {0x00, 0x00})), Bytes{0x13});
    auto ind = messages(BASS_BATT_LEVEL_NTF_CFG_IND);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(record_of<bass_batt_level_ntf_cfg_ind>(ind[0]).conidx, 0);
    EXPECT_EQ(record_of<bass_batt_level_ntf_cfg_ind>(ind[0]).ntf_cfg, 0);
    size_t from = fake.sent.size();
    level_update(0, 42);
    // The loop also passes when nothing was sent. The status check after it shows that the update
    // was still answered, with success, though no link wanted it.
    for (auto &p : fake.att_sent_op(0, 0x1B, from))
        EXPECT_NE(p[1], H_BATT_LEVEL) << "notifications are off";
    EXPECT_EQ(update_statuses(), std::vector<uint8_t>{0});

    // Neither a value of 2 nor a one-byte write may change the setting. Both end in an error
    // response and raise no indication, so the count below is 2, for the writes of 0 and 1, and
    // not 4.
    EXPECT_EQ(request(write_req(H_BATT_CCCD, {0x02, 0x00})), error_rsp(0x12, H_BATT_CCCD, 0xFD)) << "no indications";
    EXPECT_EQ(request(write_req(H_BATT_CCCD, {0x01})), error_rsp(0x12, H_BATT_CCCD, 0x0D));
    EXPECT_EQ(request(write_req(H_BATT_CCCD, {0x01, 0x00})), Bytes{0x13});
    EXPECT_EQ(messages(BASS_BATT_LEVEL_NTF_CFG_IND).size(), 2u);
}

TEST_F(Battery, EnableRequestsForLinksThatDoNotExistAreRefused)
{
    start_connected();
    // Drops the enable response from the connection set-up, so the four counted below belong to
    // the loop.
    vchip::kernel::clear_log();
    // Link 0 is the one connected. The requests go to the task instance of link 0, so what is
    // refused is the conidx inside the record, not the destination.
    for (uint8_t conidx : {1, 4, 5, 200}) {
        send(BASS_ENABLE_REQ, KE_BUILD_ID(BASS_TASK, 0), bass_enable_req{conidx, 1, {0, 0}});
        sim.run_for(1 * MS);
    }
    auto rsp = messages(BASS_ENABLE_RSP);
    ASSERT_EQ(rsp.size(), 4u);
    for (auto &e : rsp)
        EXPECT_NE(record_of<bass_enable_rsp>(e).status, 0) << int(record_of<bass_enable_rsp>(e).conidx);
}

// The bridge builds link the whole module: its handlers and level sends.
TEST_F(Battery, TheCellgaugeModuleEnablesOnlyOnSuccess)
{
    start_connected();
    // The module is loaded beside the running image. The environment and handlers are looked up
    // through its own handle, and the checks read env, not the image's bass().
    void *module = dlopen(TB_MODULE_DIR "/cellgauge.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto *env = static_cast<bass_support_env_tag *>(dlsym(module, "bass_support_env"));
    using Handler = int (*)(ke_msg_id_t, const void *, ke_task_id_t, ke_task_id_t);
    auto enable_rsp = reinterpret_cast<Handler>(dlsym(module, "Batt_EnableRsp_Server"));
    auto ntf_cfg_ind = reinterpret_cast<Handler>(dlsym(module, "Batt_LevelNtfCfgInd"));
    auto level_send = reinterpret_cast<void (*)(uint8_t, uint8_t, uint8_t)>(dlsym(module, "Batt_LevelUpdateSend"));
    ASSERT_TRUE(env && enable_rsp && ntf_cfg_ind && level_send);

    // The failed response goes first, while the flag is still false; after a successful one it
    // could no longer show that a failure leaves the flag alone.
    bass_enable_rsp failed{0, PRF_ERR_REQ_DISALLOWED}, ok{0, 0};
    EXPECT_EQ(enable_rsp(BASS_ENABLE_RSP, &failed, TASK_APP, KE_BUILD_ID(BASS_TASK, 0)), 0);
    EXPECT_FALSE(env->enable);
    enable_rsp(BASS_ENABLE_RSP, &ok, TASK_APP, KE_BUILD_ID(BASS_TASK, 0));
    EXPECT_TRUE(env->enable);
    bass_batt_level_ntf_cfg_ind off{0, 0}, on{0, 1};
    // On comes before off so that each call has a change to make. The enable flag is checked again
    // afterwards because switching notifications off must not disable the service.
    ntf_cfg_ind(BASS_BATT_LEVEL_NTF_CFG_IND, &on, TASK_APP, KE_BUILD_ID(BASS_TASK, 0));
    EXPECT_EQ(env->batt_ntf_cfg, 1);
    ntf_cfg_ind(BASS_BATT_LEVEL_NTF_CFG_IND, &off, TASK_APP, KE_BUILD_ID(BASS_TASK, 0));
    EXPECT_EQ(env->batt_ntf_cfg, 0);
    EXPECT_TRUE(env->enable);

    {
        // The inner block ends the life of this object before the simulation runs on.
        vchip::Internal in;
        level_send(0, 77, 0);
    }
    sim.run_for(3 * MS);
    // The request made by the module travels through the kernel to the stack's battery server, and
    // the read below returns the same 77, so the whole path is covered.
    auto req = messages(BASS_BATT_LEVEL_UPD_REQ);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].dest, KE_BUILD_ID(BASS_TASK, 0));
    EXPECT_EQ(record_of<bass_batt_level_upd_req>(req[0]).batt_level, 77);
    EXPECT_EQ(record_of<bass_batt_level_upd_req>(req[0]).bas_instance, 0);
    EXPECT_EQ(request(read_req(H_BATT_LEVEL)), (Bytes{0x0B, 77}));
    // The environment and function pointers lead into the module, so nothing may use them after
    // this.
    dlclose(module);
}

} // namespace
