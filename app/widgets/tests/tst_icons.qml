import QtQuick
import QtTest
import Velora.Widgets

Item {
    id: root
    width: 200
    height: 100

    CommonTargetIcon { id: icon; size: 24 }

    function shown() {
        const kids = icon.children
        let out = []
        for (let i = 0; i < kids.length; ++i)
            if (kids[i].visible) out.push(kids[i])
        return out
    }

    TestCase {
        name: "TargetIcon"
        when: windowShown

        readonly property string png: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="

        function test_empty_text_shows_the_placeholder() {
            icon.source = ""
            const v = shown()
            compare(v.length, 1)
            verify(v[0].name === "placeholder")
        }

        function test_data_url_shows_the_decoded_picture() {
            icon.source = png
            verify(icon.isData)
            tryCompare(icon.children[0], "status", Image.Ready)
            const v = shown()
            compare(v.length, 1)
            compare(v[0], icon.children[0])
        }

        function test_undecodable_data_is_taken_as_an_address() {
            icon.source = "data:image/png;base64,@@@"
            verify(!icon.isData)
            const v = shown()
            // The cached-fetch view, showing its placeholder while no file has arrived.
            compare(v.length, 1)
            compare(v[0].address, icon.source)
        }
    }
}
