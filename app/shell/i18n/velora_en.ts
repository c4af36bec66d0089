<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>velora</name>
    <message id="delayTest">
        <source>Delay test</source>
        <translation>Delay test</translation>
    </message>
    <message id="scrollToSelected">
        <source>Scroll to selected</source>
        <translation>Scroll to selected</translation>
    </message>
    <message id="showLess">
        <source>Collapse</source>
        <translation>Collapse</translation>
    </message>
    <message id="showMore">
        <source>Expand</source>
        <translation>Expand</translation>
    </message>
    <message id="notSelectedTip">
        <source>The current proxy group cannot be selected</source>
        <translation>The current proxy group cannot be selected</translation>
    </message>
    <message id="settings">
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
    <message id="style">
        <source>Style</source>
        <translation>Style</translation>
    </message>
    <message id="tab">
        <source>Tab</source>
        <translation>Tab</translation>
    </message>
    <message id="list">
        <source>List</source>
        <translation>List</translation>
    </message>
    <message id="sort">
        <source>Sort</source>
        <translation>Sort</translation>
    </message>
    <message id="defaultText">
        <source>Default</source>
        <translation>Default</translation>
    </message>
    <message id="delay">
        <source>Delay</source>
        <translation>Delay</translation>
    </message>
    <message id="name">
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message id="layout">
        <source>Layout</source>
        <translation>Layout</translation>
    </message>
    <message id="loose">
        <source>Loose</source>
        <translation>Loose</translation>
    </message>
    <message id="standard">
        <source>Standard</source>
        <translation>Standard</translation>
    </message>
    <message id="tight">
        <source>Tight</source>
        <translation>Tight</translation>
    </message>
    <message id="size">
        <source>Size</source>
        <translation>Size</translation>
    </message>
    <message id="expand">
        <source>Standard</source>
        <translation>Standard</translation>
    </message>
    <message id="shrink">
        <source>Compact</source>
        <translation>Compact</translation>
    </message>
    <message id="min">
        <source>Minimal</source>
        <translation>Minimal</translation>
    </message>
    <message id="iconStyle">
        <source>Icon style</source>
        <translation>Icon style</translation>
    </message>
    <message id="none">
        <source>None</source>
        <translation>None</translation>
    </message>
    <message id="onlyIcon">
        <source>Icon only</source>
        <translation>Icon only</translation>
    </message>
    <message id="more">
        <source>More</source>
        <translation>More</translation>
    </message>
    <message id="upload">
        <source>Upload</source>
        <translation>Upload</translation>
    </message>
    <message id="sync">
        <source>Sync</source>
        <translation>Sync</translation>
    </message>
    <message id="subscriptionInfo">
        <source>Subscription info</source>
        <translation>Subscription info</translation>
    </message>
    <message id="confirm">
        <source>Confirm</source>
        <translation>Confirm</translation>
    </message>
    <message id="tip">
        <source>Tip</source>
        <translation>Tip</translation>
    </message>
    <message id="unknown">
        <source>Unknown</source>
        <translation>Unknown</translation>
    </message>
    <message id="justNow">
        <source>Just now</source>
        <translation>Just now</translation>
    </message>
    <message id="authorizedAccount">
        <source>Account &amp; Plans</source>
        <translation>Account &amp; Plans</translation>
    </message>
    <message id="refresh">
        <source>Refresh</source>
        <translation>Refresh</translation>
    </message>
    <message id="copySuccess">
        <source>Copied successfully</source>
        <translation>Copied successfully</translation>
    </message>
    <message id="referralRewardTenDays">
        <source>Receive 10 bonus days after a friend's first purchase</source>
        <translation>Receive 10 bonus days after a friend's first purchase</translation>
    </message>
    <message id="expireTime">
        <source>Expiration time</source>
        <translation>Expiration time</translation>
    </message>
    <message id="availablePlans">
        <source>Available plans</source>
        <translation>Available plans</translation>
    </message>
    <message id="offlineGraceActive">
        <source>Offline grace active</source>
        <translation>Offline grace active</translation>
    </message>
    <message id="authorizationActive">
        <source>Authorization active</source>
        <translation>Authorization active</translation>
    </message>
    <message id="contactSupport">
        <source>Contact support</source>
        <translation>Contact support</translation>
    </message>
    <message id="contactAdminToActivate">
        <source>After payment, return here to check your plan. Contact support if it does not update.</source>
        <translation>After payment, return here to check your plan. Contact support if it does not update.</translation>
    </message>
    <message id="logout">
        <source>Log out</source>
        <translation>Log out</translation>
    </message>
    <message id="days">
        <source>days</source>
        <translation>days</translation>
    </message>
    <message id="payWithAlipay">
        <source>Scan to pay</source>
        <translation>Scan to pay</translation>
    </message>
    <message id="alipayScanTitle">
        <source>Pay with Alipay</source>
        <translation>Pay with Alipay</translation>
    </message>
    <message id="alipayScanTip">
        <source>Pay the selected amount, then select “I have paid”. Access starts after the administrator verifies the payment.</source>
        <translation>Pay the selected amount, then select “I have paid”. Access starts after the administrator verifies the payment.</translation>
    </message>
    <message id="paymentAccountLabel">
        <source>Account</source>
        <translation>Account</translation>
    </message>
    <message id="paymentOrderLabel">
        <source>Order</source>
        <translation>Order</translation>
    </message>
    <message id="cancel">
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message id="paymentPaidButton">
        <source>I have paid</source>
        <translation>I have paid</translation>
    </message>
    <message id="paymentSubmitted">
        <source>Submitted. Waiting for payment verification.</source>
        <translation>Submitted. Waiting for payment verification.</translation>
    </message>
    <message id="paymentConfirmed">
        <source>Payment confirmed. Your plan has been activated or renewed automatically.</source>
        <translation>Payment confirmed. Your plan has been activated or renewed automatically.</translation>
    </message>
    <message id="paymentLaunchFailed">
        <source>Could not create or submit the order. Please try again.</source>
        <translation>Could not create or submit the order. Please try again.</translation>
    </message>
    <message id="savePaymentQr">
        <source>Save QR code</source>
        <translation>Save QR code</translation>
    </message>
    <message id="paymentQrSaved">
        <source>Payment QR code saved.</source>
        <translation>Payment QR code saved.</translation>
    </message>
    <message id="paymentQrSaveFailed">
        <source>Unable to save the payment QR code. Try again.</source>
        <translation>Unable to save the payment QR code. Try again.</translation>
    </message>
    <message id="configSyncFailed">
        <source>Configuration sync failed</source>
        <translation>Configuration sync failed</translation>
    </message>
    <message id="retry">
        <source>Retry</source>
        <translation>Retry</translation>
    </message>
    <message id="networkSpeed">
        <source>Network speed</source>
        <translation>Network speed</translation>
    </message>
    <message id="dashboard">
        <source>Dashboard</source>
        <translation>Dashboard</translation>
    </message>
    <message id="proxies">
        <source>Proxies</source>
        <translation>Proxies</translation>
    </message>
    <message id="close">
        <source>Close</source>
        <translation>Close</translation>
    </message>
    <message id="dismiss">
        <source>Dismiss</source>
        <translation>Dismiss</translation>
    </message>
    <message id="exitFullScreen">
        <source>Exit full screen</source>
        <translation>Exit full screen</translation>
    </message>
    <message id="infiniteTime">
        <source>Never expires</source>
        <translation>Never expires</translation>
    </message>
    <message id="maximize">
        <source>Maximize</source>
        <translation>Maximize</translation>
    </message>
    <message id="minimize">
        <source>Minimize</source>
        <translation>Minimize</translation>
    </message>
    <message id="pinWindow">
        <source>Pin window</source>
        <translation>Pin window</translation>
    </message>
    <message id="totalTraffic">
        <source>Total traffic</source>
        <translation>Total traffic</translation>
    </message>
    <message id="trafficUsage">
        <source>Traffic usage</source>
        <translation>Traffic usage</translation>
    </message>
    <message id="unmaximize">
        <source>Restore down</source>
        <translation>Restore down</translation>
    </message>
    <message id="unpinWindow">
        <source>Unpin window</source>
        <translation>Unpin window</translation>
    </message>
    <message id="usedTraffic">
        <source>Used traffic</source>
        <translation>Used traffic</translation>
    </message>
    <message id="login">
        <source>Sign in</source>
        <translation>Sign in</translation>
    </message>
    <message id="register">
        <source>Create account</source>
        <translation>Create account</translation>
    </message>
    <message id="loginTip">
        <source>Sign in with your account to use the service.</source>
        <translation>Sign in with your account to use the service.</translation>
    </message>
    <message id="username">
        <source>User name</source>
        <translation>User name</translation>
    </message>
    <message id="password">
        <source>Password</source>
        <translation>Password</translation>
    </message>
    <message id="inviteCode">
        <source>Invite code</source>
        <translation>Invite code</translation>
    </message>
    <message id="haveAccount">
        <source>I have an account</source>
        <translation>I have an account</translation>
    </message>
    <message id="createAccount">
        <source>Create an account</source>
        <translation>Create an account</translation>
    </message>
    <message id="forgotPassword">
        <source>Forgot password</source>
        <translation>Forgot password</translation>
    </message>
    <message id="newPassword">
        <source>New password</source>
        <translation>New password</translation>
    </message>
    <message id="confirmPassword">
        <source>Repeat the new password</source>
        <translation>Repeat the new password</translation>
    </message>
    <message id="passwordMismatch">
        <source>The passwords do not match.</source>
        <translation>The passwords do not match.</translation>
    </message>
    <message id="notAvailable">
        <source>not available in this version</source>
        <translation>not available in this version</translation>
    </message>
    <message id="authorizationRequired">
        <source>Purchase and activate a plan first</source>
        <translation>Purchase and activate a plan first</translation>
    </message>
    <message id="start">
        <source>Start</source>
        <translation>Start</translation>
    </message>
    <message id="stop">
        <source>Stop</source>
        <translation>Stop</translation>
    </message>
    <message id="cacheCorrupt">
        <source>The stored settings are damaged. Clear them and restart?</source>
        <translation>The stored settings are damaged. Clear them and restart?</translation>
    </message>
    <message id="disclaimer">
        <source>Disclaimer</source>
        <translation>Disclaimer</translation>
    </message>
    <message id="disclaimerDesc">
        <source>This software is provided as is. Use it only where the law allows it.</source>
        <translation>This software is provided as is. Use it only where the law allows it.</translation>
    </message>
    <message id="exit">
        <source>Exit</source>
        <translation>Exit</translation>
    </message>
    <message id="agree">
        <source>Agree</source>
        <translation>Agree</translation>
    </message>
    <message id="inviteInvalid">
        <source>The invite code is not valid.</source>
        <translation>The invite code is not valid.</translation>
    </message>
    <message id="usernameTaken">
        <source>This user name is taken.</source>
        <translation>This user name is taken.</translation>
    </message>
    <message id="deviceMismatch">
        <source>This account is in use on another device.</source>
        <translation>This account is in use on another device.</translation>
    </message>
    <message id="invalidCredentials">
        <source>Wrong user name or password.</source>
        <translation>Wrong user name or password.</translation>
    </message>
    <message id="accountLocked">
        <source>The account is locked. Try again later.</source>
        <translation>The account is locked. Try again later.</translation>
    </message>
    <message id="deviceResetRequired">
        <source>This account must be reset for a new device. Contact support.</source>
        <translation>This account must be reset for a new device. Contact support.</translation>
    </message>
    <message id="passwordResetRateLimited">
        <source>Too many attempts. Try again later.</source>
        <translation>Too many attempts. Try again later.</translation>
    </message>
    <message id="waitingAuthorizationTip">
        <source>Choose a plan and complete payment to activate the service.</source>
        <translation>Choose a plan and complete payment to activate the service.</translation>
    </message>
    <message id="accountDisabled">
        <source>This account is disabled.</source>
        <translation>This account is disabled.</translation>
    </message>
    <message id="authorizationExpired">
        <source>Your plan has expired.</source>
        <translation>Your plan has expired.</translation>
    </message>
    <message id="offlineGraceExpired">
        <source>The service could not be reached for too long. Connect to the network and sign in again.</source>
        <translation>The service could not be reached for too long. Connect to the network and sign in again.</translation>
    </message>
    <message id="paymentPendingOrder">
        <source>An order is already waiting for payment.</source>
        <translation>An order is already waiting for payment.</translation>
    </message>
    <message id="networkError">
        <source>The service cannot be reached. Check the network.</source>
        <translation>The service cannot be reached. Check the network.</translation>
    </message>
    <message id="testUrlUnresolved">
        <source>Cannot resolve %1</source>
        <translation>Cannot resolve %1</translation>
    </message>
    <message id="changeProxyFailedTip">
        <source>Failed to switch proxy; the previous selection has been restored</source>
        <translation>Failed to switch proxy; the previous selection has been restored</translation>
    </message>
    <message id="databaseWriteFailedTip">
        <source>Failed to save the change; it has been rolled back</source>
        <translation>Failed to save the change; it has been rolled back</translation>
    </message>
    <message id="answerLost">
        <source>The connection to the service ended before its answer came, so the request may have been carried out. Check before you try again.</source>
        <translation>The connection to the service ended before its answer came, so the request may have been carried out. Check before you try again.</translation>
    </message>
    <message id="registrationUnconfirmed">
        <source>The registration is not confirmed yet.</source>
        <translation>The registration is not confirmed yet.</translation>
    </message>
    <message id="paymentMonitorOffline">
        <source>Payments cannot be checked right now.</source>
        <translation>Payments cannot be checked right now.</translation>
    </message>
    <message id="paymentBusy">
        <source>A payment is already being processed.</source>
        <translation>A payment is already being processed.</translation>
    </message>
    <message id="paymentClientUpdateRequired">
        <source>Update the application to pay.</source>
        <translation>Update the application to pay.</translation>
    </message>
    <message id="supportMessage">
        <source>Message</source>
        <translation>Message</translation>
    </message>
    <message id="supportContactName">
        <source>Your name or contact</source>
        <translation>Your name or contact</translation>
    </message>
    <message id="supportSend">
        <source>Send</source>
        <translation>Send</translation>
    </message>
    <message id="supportEmpty">
        <source>No messages yet. Write to us and we will answer here.</source>
        <translation>No messages yet. Write to us and we will answer here.</translation>
    </message>
    <message id="supportLoading">
        <source>Loading messages…</source>
        <translation>Loading messages…</translation>
    </message>
    <message id="supportLoadFailed">
        <source>Could not load the support messages.</source>
        <translation>Could not load the support messages.</translation>
    </message>
    <message id="supportSendFailed">
        <source>Could not send the message.</source>
        <translation>Could not send the message.</translation>
    </message>
    <message id="providers">
        <source>Providers</source>
        <translation>Providers</translation>
    </message>
    <message id="proxiesCount" numerus="yes">
        <source>%n proxies</source>
        <translation>
            <numerusform>%n proxy</numerusform>
            <numerusform>%n proxies</numerusform>
        </translation>
    </message>
    <message id="rulesCount" numerus="yes">
        <source>%n rules</source>
        <translation>
            <numerusform>%n rule</numerusform>
            <numerusform>%n rules</numerusform>
        </translation>
    </message>
    <message id="minutesAgo" numerus="yes">
        <source>%n minutes ago</source>
        <translation>
            <numerusform>%n minute ago</numerusform>
            <numerusform>%n minutes ago</numerusform>
        </translation>
    </message>
    <message id="hoursAgo" numerus="yes">
        <source>%n hours ago</source>
        <translation>
            <numerusform>%n hour ago</numerusform>
            <numerusform>%n hours ago</numerusform>
        </translation>
    </message>
    <message id="daysAgo" numerus="yes">
        <source>%n days ago</source>
        <translation>
            <numerusform>%n day ago</numerusform>
            <numerusform>%n days ago</numerusform>
        </translation>
    </message>
    <message id="monthsAgo" numerus="yes">
        <source>%n months ago</source>
        <translation>
            <numerusform>%n month ago</numerusform>
            <numerusform>%n months ago</numerusform>
        </translation>
    </message>
    <message id="yearsAgo" numerus="yes">
        <source>%n years ago</source>
        <translation>
            <numerusform>%n year ago</numerusform>
            <numerusform>%n years ago</numerusform>
        </translation>
    </message>
    <message id="show">
        <source>Show</source>
        <translation>Show</translation>
    </message>
    <message id="rule">
        <source>Rule</source>
        <translation>Rule</translation>
    </message>
    <message id="global">
        <source>Global</source>
        <translation>Global</translation>
    </message>
    <message id="direct">
        <source>Direct</source>
        <translation>Direct</translation>
    </message>
    <message id="helperCorruptTip">
        <source>Helper service unavailable; TUN mode cannot be enabled. Reinstall Velora to restore it.</source>
        <translation>Helper service unavailable; TUN mode cannot be enabled. Reinstall Velora to restore it.</translation>
    </message>
    <message id="tun">
        <source>TUN</source>
        <translation>TUN</translation>
    </message>
    <message id="systemProxy">
        <source>System proxy</source>
        <translation>System proxy</translation>
    </message>
    <message id="autoLaunch">
        <source>Auto launch</source>
        <translation>Auto launch</translation>
    </message>
    <message id="copyEnvVar">
        <source>Copy environment variables</source>
        <translation>Copy environment variables</translation>
    </message>
    <message id="registerTip">
        <source>Create an account with the invite code you were given.</source>
        <translation>Create an account with the invite code you were given.</translation>
    </message>
    <message id="stillRunningInTray">
        <source>Velora is still running in the tray. To quit it, choose Exit in the menu of its tray icon.</source>
        <translation>Velora is still running in the tray. To quit it, choose Exit in the menu of its tray icon.</translation>
    </message>
    <message id="coreLost">
        <source>The proxy component stopped unexpectedly, so the proxy is off and the system proxy setting was cleared. Press Start to start it again.</source>
        <translation>The proxy component stopped unexpectedly, so the proxy is off and the system proxy setting was cleared. Press Start to start it again.</translation>
    </message>
    <message id="sessionNotRemembered">
        <source>The system keychain cannot be reached, so this sign-in will not be remembered after the program closes, and each start signs in as a new device.</source>
        <translation>The system keychain cannot be reached, so this sign-in will not be remembered after the program closes, and each start signs in as a new device.</translation>
    </message>
    <message id="dataDirUnavailable">
        <source>Velora cannot use its data folder %1: %2. Make the folder writable and start Velora again.</source>
        <translation>Velora cannot use its data folder %1: %2. Make the folder writable and start Velora again.</translation>
    </message>
    <message id="coreStartFailed">
        <source>The proxy component could not be started. Reinstalling Velora may help; the log file %1 has the details.</source>
        <translation>The proxy component could not be started. Reinstalling Velora may help; the log file %1 has the details.</translation>
    </message>
    <message id="coreBlockedBySmartAppControlTip">
        <source>The system's reputation-based application control (Smart App Control) blocked the proxy component. Allow Velora there, or turn the control off, then start again.</source>
        <translation>The system's reputation-based application control (Smart App Control) blocked the proxy component. Allow Velora there, or turn the control off, then start again.</translation>
    </message>
    <message id="coreBlockedByPolicyTip">
        <source>A system policy blocked the proxy component (error %1). Ask the administrator of this computer to allow Velora, then start again.</source>
        <translation>A system policy blocked the proxy component (error %1). Ask the administrator of this computer to allow Velora, then start again.</translation>
    </message>
    <message id="coreNotResponding">
        <source>The proxy component is not responding. Try again; the log file %1 has the details.</source>
        <translation>The proxy component is not responding. Try again; the log file %1 has the details.</translation>
    </message>
    <message id="profileFetchFailed">
        <source>The configuration could not be downloaded from the account service. Check the network and try again.</source>
        <translation>The configuration could not be downloaded from the account service. Check the network and try again.</translation>
    </message>
    <message id="openPaymentPage">
        <source>Open the payment page</source>
        <translation>Open the payment page</translation>
    </message>
    <message id="geoDataMissing">
        <source>The profile needs the geographic database %1, which could not be downloaded: check the network, or copy the file into %2, then start again.</source>
        <translation>The profile needs the geographic database %1, which could not be downloaded: check the network, or copy the file into %2, then start again.</translation>
    </message>
    <message id="portInUse">
        <source>The proxy could not start: port %1 is in use by another program. Close that program, then start the proxy again.</source>
        <translation>The proxy could not start: port %1 is in use by another program. Close that program, then start the proxy again.</translation>
    </message>
    <message id="listenersNotStarted">
        <source>Some listeners of the profile could not start; the proxy runs without them: %1</source>
        <translation>Some listeners of the profile could not start; the proxy runs without them: %1</translation>
    </message>
    <message id="sessionEndedTip">
        <source>The service no longer knows this session. Sign in again to go on.</source>
        <translation>The service no longer knows this session. Sign in again to go on.</translation>
    </message>
    <message id="signInAgain">
        <source>Sign in again</source>
        <translation>Sign in again</translation>
    </message>
    <message id="profileUnreadable">
        <source>The configuration from the account service could not be read. Contact support; the log file %1 has the details.</source>
        <translation>The configuration from the account service could not be read. Contact support; the log file %1 has the details.</translation>
    </message>
    <message id="tunNeedsHelper">
        <source>TUN needs the helper service, which could not be started, so TUN is off. Choose TUN in the tray again to retry.</source>
        <translation>TUN needs the helper service, which could not be started, so TUN is off. Choose TUN in the tray again to retry.</translation>
    </message>
    <message id="signingIn">
        <source>Signing in…</source>
        <translation>Signing in…</translation>
    </message>
    <message id="registering">
        <source>Creating the account…</source>
        <translation>Creating the account…</translation>
    </message>
</context>
</TS>
