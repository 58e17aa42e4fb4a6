// Drives the camera with the npm `onvif` client and prints what it learned as one JSON
// line, for the end-to-end suites to check.
//
//   node probe.js HOST PORT USER PASSWORD summary   connect, identity, profiles, stream URIs
//   node probe.js HOST PORT - - anonymous           what a client without credentials gets
'use strict';

const { Cam } = require('onvif');

const [host, port, user, password, command] = process.argv.slice(2);

function call(cam, method, ...args) {
    return new Promise((resolve) => {
        cam[method](...args, (err, data) => resolve(err ? { error: String(err.message || err) } : { data }));
    });
}

function connect(cam) {
    return new Promise((resolve) => cam.connect((err) => resolve(err ? String(err.message || err) : null)));
}

function profileSummary(profile) {
    const encoder = profile.videoEncoderConfiguration || {};
    const resolution = encoder.resolution || {};
    return {
        token: profile.$ && profile.$.token,
        name: profile.name,
        sourceToken: profile.videoSourceConfiguration && profile.videoSourceConfiguration.sourceToken,
        width: resolution.width,
        height: resolution.height,
        encoding: encoder.encoding,
    };
}

async function streamUris(cam, profiles) {
    const uris = {};
    for (const profile of profiles) {
        const answer = await call(cam, 'getStreamUri', { protocol: 'RTSP', profileToken: profile.token });
        uris[profile.token] = answer.error ? { error: answer.error } : (answer.data.uri || answer.data.mediaUri?.uri || answer.data);
    }
    return uris;
}

async function summary() {
    const cam = new Cam({ hostname: host, port: Number(port), username: user, password: password,
                          timeout: 15000, autoconnect: false, preserveAddress: true });
    const failure = await connect(cam);
    if (failure)
        return { connectError: failure };
    const result = {
        services: (cam.services || []).map((s) => s.namespace),
        media2: cam.media2Support,
        activeProfile: cam.activeSource && cam.activeSource.profileToken,
    };
    const info = await call(cam, 'getDeviceInformation');
    result.deviceInformation = info.error ? { error: info.error } : info.data;

    const media2Profiles = (cam.profiles || []).map(profileSummary);
    result.media2Profiles = media2Profiles;
    result.media2Uris = await streamUris(cam, media2Profiles);

    // The same through the version 1.0 Media service.
    cam.media2Support = false;
    const media1 = await call(cam, 'getProfiles');
    result.mediaProfiles = media1.error ? { error: media1.error } : media1.data.map(profileSummary);
    result.mediaUris = media1.error ? {} : await streamUris(cam, result.mediaProfiles);
    const sources = await call(cam, 'getVideoSources');
    result.videoSources = sources.error ? { error: sources.error } : [].concat(sources.data).map((s) => s.$ && s.$.token);
    return result;
}

async function anonymous() {
    const cam = new Cam({ hostname: host, port: Number(port), timeout: 15000, autoconnect: false,
                          preserveAddress: true });
    const time = await call(cam, 'getSystemDateAndTime');
    const capabilities = await call(cam, 'getCapabilities');
    const profiles = await call(cam, 'getProfiles');
    return {
        systemDateAndTime: time.error ? { error: time.error } : String(time.data),
        capabilitiesDevice: capabilities.error ? { error: capabilities.error } : capabilities.data.device?.XAddr,
        profiles: profiles.error ? { error: profiles.error } : profiles.data,
    };
}

const commands = { summary, anonymous };
if (!commands[command]) {
    console.error('usage: node probe.js HOST PORT USER PASSWORD summary|anonymous');
    process.exit(2);
}
commands[command]().then((result) => {
    console.log(JSON.stringify(result));
    process.exit(0);
}, (error) => {
    console.log(JSON.stringify({ exception: String(error && error.stack || error) }));
    process.exit(1);
});
